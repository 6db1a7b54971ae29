#include "app/unit1.h"

#include <QEvent>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <utility>

#include "app/error_guard.h"
#include "app/listing.h"
#include "app/value_text.h"

namespace gpugmres {

TForm1* Form1 = nullptr;

TForm1::TForm1(DrawSource draw, QWidget* parent) : QWidget(parent), draw_(std::move(draw)) {
  ui.setupUi(this);
  // uic keeps only the size, as the client size; without a frame yet, the outer geometry is
  // the client geometry. FitOuterGeometry corrects it once the window manager adds a frame.
  setGeometry(kLeft, kTop, kWidth, kHeight);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);

  connect(ui.Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  if (Form1 == nullptr) Form1 = this;
  FormCreate();
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate() {
  Guarded([this] {
    ui.Memo1->clear();
    TestSystem s = BuildTestSystem(draw_);
    std::vector<std::string> lines = StartLines(s.B, DecimalSeparator());
    N = s.N;
    A = std::move(s.A);
    B = std::move(s.B);
    X = std::move(s.X);
    AppendLines(lines);
  });
}

void TForm1::Button1Click() {
  Guarded([this] { AppendLines(SolveAndVerify(A, B, X, DecimalSeparator())); });
}

void TForm1::AppendLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) ui.Memo1->appendPlainText(QString::fromStdString(line));
}

bool TForm1::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
      FitOuterGeometry();
      break;
    default:
      break;
  }
  return handled;
}

void TForm1::FitOuterGeometry() {
  if (!isWindow() || !isVisible() || (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized |
                                                       Qt::WindowFullScreen))) {
    return;
  }
  const QRect outer = frameGeometry();
  const QRect client = geometry();
  const QMargins frame(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                       outer.bottom() - client.bottom());
  // Only a new frame moves the window: the user's own moves and resizes are left alone.
  if (frame == appliedFrame_) return;
  appliedFrame_ = frame;
  setGeometry(kLeft + frame.left(), kTop + frame.top(), kWidth - frame.left() - frame.right(),
              kHeight - frame.top() - frame.bottom());
}

}  // namespace gpugmres
