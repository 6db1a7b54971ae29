// No exception may cross Qt's event loop: every handler of the window runs inside Guarded,
// which catches what the handler throws and hands its message to the one error reporter.
#pragma once

#include <functional>
#include <string>

namespace gpugmres {

using ErrorReporter = std::function<void(const std::string& message)>;

// The reporter in use: by default an error message box over the main form, after which the
// program goes on. Tests install their own so that nothing waits on a modal dialog.
// SetErrorReporter returns the previous reporter; an empty one restores the message box.
ErrorReporter SetErrorReporter(ErrorReporter reporter);
void ReportError(const std::string& message);

// Runs handler(); an exception it throws goes to ReportError, with its what() as the message.
void Guarded(const std::function<void()>& handler) noexcept;

}  // namespace gpugmres
