// The main window: a memo that lists the right-hand side at start and the product after each
// solve, and one button that runs the solve-and-verify action.
#pragma once

#include <QMargins>
#include <QWidget>
#include <cstdint>

#include "linalg/containers.h"
#include "app/demo_system.h"
#include "ui_unit1.h"

class QEvent;

namespace gpugmres {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Builds the window from its stored layout and runs FormCreate before it is ever shown.
  // draw is the source of the test system's draws (the clock-seeded generator by default).
  explicit TForm1(DrawSource draw = RandomDraws(), QWidget* parent = nullptr);
  ~TForm1() override;

  Ui::TForm1 ui;  // the components: ui.Memo1, ui.Button1

  std::int32_t N = 0;
  TMtx A;
  TVec B;
  TVec X;

  // Builds the test system and lists its right-hand side under "Valor Vector B".
  void FormCreate();
  // The solve-and-verify action: solve, multiply, list the product under "Prod B:=A.Prod(X)".
  void Button1Click();

  // The stored outer geometry of the window, frame included.
  static constexpr int kLeft = 225, kTop = 114, kWidth = 870, kHeight = 500;

 protected:
  bool event(QEvent* e) override;

 private:
  void AppendLines(const std::vector<std::string>& lines);
  void FitOuterGeometry();

  DrawSource draw_;
  QMargins appliedFrame_;  // the frame that the current client geometry was computed for
};

// The program's one form.
extern TForm1* Form1;

}  // namespace gpugmres
