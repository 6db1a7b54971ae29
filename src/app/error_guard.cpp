#include "app/error_guard.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <exception>
#include <utility>

#include "app/unit1.h"

namespace gpugmres {

namespace {

void ShowErrorBox(const std::string& message) {
  QMessageBox::critical(Form1, QApplication::applicationName(), QString::fromStdString(message));
}

ErrorReporter& Reporter() {
  static ErrorReporter reporter = ShowErrorBox;
  return reporter;
}

}  // namespace

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
  if (!reporter) reporter = ShowErrorBox;
  return std::exchange(Reporter(), std::move(reporter));
}

void ReportError(const std::string& message) { Reporter()(message); }

void Guarded(const std::function<void()>& handler) noexcept {
  try {
    try {
      handler();
    } catch (const std::exception& e) {
      ReportError(e.what());
    } catch (...) {
      ReportError("unknown error (an exception that is not a std::exception)");
    }
  } catch (...) {
    // The reporter itself failed (out of memory for the box, say): the loop must still not see it.
    std::fputs("error: the error reporter failed\n", stderr);
  }
}

}  // namespace gpugmres
