// The window program: builds a random system, lists its right-hand side, and solves it on the
// device each time the button is pressed.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "device/device.h"
#include "app/unit1.h"

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY") && !EnvSet("QT_QPA_PLATFORM")) {
    std::fputs(
        "gpu-gmres: no display available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open.\n"
        "  Without a display, run the console twin, which prints the same listing:  gmres-console --clicks 2\n"
        "  or run the window on a virtual X server:  xvfb-run -a gpu-gmres\n",
        stderr);
    return 1;
  }
  try {
    std::fprintf(stderr, "gpu-gmres: device in use: %s\n", gpugmres::DeviceDescription().c_str());
    gpugmres::ReserveHostBlasBuffers();
    QApplication app(argc, argv);
    QApplication::setApplicationName("gpu-gmres");
    gpugmres::TForm1 form;
    form.show();
    QApplication::exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gpu-gmres: %s\n", e.what());
    // OpenBLAS's exit handler would wait for ever for a worker stuck retrying its buffer.
    if (gpugmres::HostBlasWorkersStuck()) std::_Exit(1);
    return 1;
  }
  return 0;
}
