// The locale's decimal symbol, from QtCore: QLocale::system() follows LC_ALL / LC_NUMERIC / LANG
// without needing generated C library locales.
#include <QLocale>
#include <QString>

#include "app/value_text.h"

namespace gpugmres {

namespace {

char ReadDecimalSeparator() {
  const QString point = QLocale::system().decimalPoint();
  if (point.isEmpty()) return '.';
  const char16_t first = point.front().unicode();
  // The listing is bytes; a symbol outside printable ASCII cannot be written as one, so it
  // falls back to the point rather than to half of a multi-byte character.
  if (first < 0x21 || first > 0x7e) return '.';
  return static_cast<char>(first);
}

}  // namespace

char DecimalSeparator() {
  static const char separator = ReadDecimalSeparator();
  return separator;
}

}  // namespace gpugmres
