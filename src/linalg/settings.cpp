/*
 * Builds the table of solver settings from settings.def, along with the per-type text, JSON and
 * parse functions its entries are made of. Each GG_SETTING line becomes a SettingEntry whose
 * lambdas read or write one GmresSettings member through the SettingText, Json and ParseSetting
 * overloads chosen by that member's type. Each SettingText overload writes text that its
 * ParseSetting counterpart reads back. SolverSettings and FindSetting give front ends the static
 * table, whole or by key or name.
 */
#include "linalg/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace gpugmres {
namespace {

// The whole text as a number of type T, or std::invalid_argument naming the setting.
template <typename T>
T Number(const std::string& text, const char* name) {
  T value{};
  const char* end = text.data() + text.size();
  // The whole string must parse: text such as "12x" stops early and is refused, and so is empty
  // text or a value outside T's range.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    throw std::invalid_argument(std::string(name) + ": \"" + text + "\" is not " +
                                (std::is_floating_point_v<T> ? "a number" : "an integer in range"));
  }
  return value;
}

// An unset optional is written as n, the system's order.
std::string Json(const std::optional<std::int64_t>& v, std::int64_t n) { return std::to_string(v.value_or(n)); }
// JSON has no infinity or NaN, so a non-finite double becomes null.
std::string Json(double v, std::int64_t) { return std::isfinite(v) ? SettingText(v) : "null"; }
std::string Json(int v, std::int64_t) { return std::to_string(v); }
std::string Json(Orthogonalization v, std::int64_t) {
  std::string text = SettingText(v);  // a quoted name (built in place: GCC 12 warns falsely on "\"" + s)
  text.insert(text.begin(), '"');
  text.push_back('"');
  return text;
}

// The lambdas capture nothing, so they convert to SettingEntry's function pointers; the check
// lambda names the member v so that each CHECK expression can test v against n.
constexpr SettingEntry kSettings[] = {
#define GG_SETTING(member, NAME, KEY, HELP, CHECK)                                                             \
  {NAME, KEY, HELP, [](const GmresSettings& s) { return SettingText(s.member); },                             \
   [](const GmresSettings& s, std::int64_t n) { return Json(s.member, n); },                                   \
   [](GmresSettings& s, const std::string& text) { ParseSetting(text, NAME, s.member); },                      \
   [](const GmresSettings& s, [[maybe_unused]] std::int64_t n) -> std::string {                                \
     const auto& v = s.member;                                                                                  \
     return CHECK;                                                                                              \
   }},
#include "linalg/settings.def"
#undef GG_SETTING
};

}  // namespace

std::span<const SettingEntry> SolverSettings() { return kSettings; }

const SettingEntry* FindSetting(const std::string& keyOrName) {
  // A linear scan: text equal to an entry's key or its name returns the first such entry.
  for (const SettingEntry& e : kSettings) {
    if (keyOrName == e.key || keyOrName == e.name) return &e;
  }
  return nullptr;
}

std::string SettingText(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "(default)"; }
std::string SettingText(double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);  // the shortest that reads back
  return std::string(buf, res.ptr);
}
std::string SettingText(int v) { return std::to_string(v); }
std::string SettingText(Orthogonalization v) { return OrthogonalizationName(v); }

void ParseSetting(const std::string& text, const char* name, std::optional<std::int64_t>& v) {
  // This is the same word SettingText writes for an unset optional, so an unset value reads back
  // as unset.
  if (text == "(default)") {
    v.reset();
  } else {
    v = Number<std::int64_t>(text, name);
  }
}
void ParseSetting(const std::string& text, const char* name, double& v) {
  v = text == "nan" ? std::numeric_limits<double>::quiet_NaN() : Number<double>(text, name);
}
void ParseSetting(const std::string& text, const char* name, int& v) { v = Number<int>(text, name); }
void ParseSetting(const std::string& text, const char*, Orthogonalization& v) { v = ParseOrthogonalization(text); }

}  // namespace gpugmres
