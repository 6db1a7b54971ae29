// The table of the solver's settings (settings.def): name, key, help, default and check of each,
// for the front ends that offer them by name and for CheckSettings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "linalg/gmres.h"

namespace gpugmres {

struct SettingEntry {
  const char* name;  // gmres-solve's option without "--"
  const char* key;   // the report's name
  const char* help;  // one line
  // The value in `s` as text that reads back through `parse` ("(default)" for an unset optional).
  std::string (*text)(const GmresSettings& s);
  // The value as a JSON value for a system of order n (an unset restart is n).
  std::string (*json)(const GmresSettings& s, std::int64_t n);
  // Reads `text` into s; throws std::invalid_argument naming the setting when it does not read.
  void (*parse)(GmresSettings& s, const std::string& text);
  // "" when the value in s suits a system of order n, else what is wrong.
  std::string (*check)(const GmresSettings& s, std::int64_t n);
  // The default, as text (the value of GmresSettings{}).
  std::string Default() const { return text(GmresSettings{}); }
};

// The table, in settings.def's order.
std::span<const SettingEntry> SolverSettings();
// The entry of a key or a name, null when there is none.
const SettingEntry* FindSetting(const std::string& keyOrName);

// How each type of setting is read and written (the table's functions are made of these).
std::string SettingText(const std::optional<std::int64_t>& v);
std::string SettingText(double v);
std::string SettingText(int v);
std::string SettingText(Orthogonalization v);
void ParseSetting(const std::string& text, const char* name, std::optional<std::int64_t>& v);
void ParseSetting(const std::string& text, const char* name, double& v);
void ParseSetting(const std::string& text, const char* name, int& v);
void ParseSetting(const std::string& text, const char* name, Orthogonalization& v);

}  // namespace gpugmres
