// The window on Qt's offscreen platform: its layout, the start listing, clicks of the button,
// and errors raised inside a click.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "device/device.h"
#include "app/error_guard.h"
#include "device/host/host_device_faults.h"
#include "app/listing.h"
#include "run_program.h"
#include "app/unit1.h"
#include "app/value_text.h"

namespace gpugmres {
namespace {

std::vector<std::string> MemoLines(const TForm1& form) {
  std::vector<std::string> lines;
  for (const QString& line : form.ui.Memo1->toPlainText().split(QLatin1Char('\n'))) {
    lines.push_back(line.toStdString());
  }
  return lines;
}

// A listed number read back, whatever the locale's decimal symbol.
double Parse(std::string text) {
  for (char& c : text) {
    if (c == DecimalSeparator()) c = '.';
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << "not a number: " << text;
  return v;
}

// The values of the product listing that starts at line `first` (the blank line).
std::vector<double> ProductValues(const std::vector<std::string>& lines, std::size_t first) {
  std::vector<double> values;
  EXPECT_EQ(lines.at(first), " ");
  EXPECT_EQ(lines.at(first + 1), "Prod B:=A.Prod(X)");
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string& line = lines.at(first + 2 + i);
    const std::string prefix = "B[" + std::to_string(i) + "] := ";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    values.push_back(Parse(line.substr(prefix.size())));
  }
  return values;
}

double Norm(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Every test gets a fresh form with a fixed seed and a reporter that records instead of
// showing a modal box.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetErrorReporter([this](const std::string& m) { reported_.push_back(m); });
    hostdev::ClearFault();
  }
  void TearDown() override {
    hostdev::ClearFault();
    SetErrorReporter(previous_);
  }
  void Click(TForm1& form) { QTest::mouseClick(form.ui.Button1, Qt::LeftButton); }

  std::vector<std::string> reported_;
  ErrorReporter previous_;
};

TEST_F(FormTest, StartsWithTheRightHandSideUnderItsHeading) {
  TForm1 form(RandomDraws(11));
  const std::vector<std::string> lines = MemoLines(form);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Valor Vector B");
  // A multiple of 0.01 in [2.01, 3.99]: at most two decimals, no trailing zero.
  const std::string sep(1, DecimalSeparator());
  const std::regex twoDecimals("[23](" + std::string(sep == "." ? "\\." : sep) + "([0-9][1-9]|[1-9]))?");
  for (int i = 0; i < 10; ++i) {
    const std::string& text = lines[static_cast<std::size_t>(i) + 1];
    EXPECT_TRUE(std::regex_match(text, twoDecimals)) << text;
    const double v = Parse(text);
    EXPECT_GE(v, 2.01);
    EXPECT_LE(v, 3.99);
    EXPECT_EQ(v, form.B.Get(i));
  }
  EXPECT_EQ(form.ui.Memo1->toPlainText().indexOf("Memo1"), -1);
  EXPECT_EQ(form.N, 10);
  ASSERT_EQ(form.X.Count, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(form.X.Get(i), 0.0);
  EXPECT_TRUE(reported_.empty());
  EXPECT_EQ(Form1, &form);
}

TEST_F(FormTest, FollowsTheStoredLayout) {
  TForm1 form(RandomDraws(3));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.windowTitle(), "Form1");
  EXPECT_EQ(form.frameGeometry(), QRect(225, 114, 870, 500));
  EXPECT_EQ(form.ui.Memo1->geometry(), QRect(80, 24, 673, 393));
  EXPECT_EQ(form.ui.Button1->geometry(), QRect(776, 352, 75, 57));
  EXPECT_EQ(form.ui.Button1->text(), "Button1");
  EXPECT_FALSE(form.ui.Memo1->isReadOnly());
  EXPECT_EQ(form.ui.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(form.ui.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.ui.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.font().family(), "MS Sans Serif");
  EXPECT_EQ(form.font().pointSize(), 8);
  EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
  // Tab order: the memo, then the button; Tab leaves the memo rather than typing a tab.
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.ui.Memo1->setFocus();
  QTest::keyClick(form.ui.Memo1, Qt::Key_Tab);
  EXPECT_TRUE(form.ui.Button1->hasFocus());
  QTest::keyClick(form.ui.Button1, Qt::Key_Tab);
  EXPECT_TRUE(form.ui.Memo1->hasFocus());
}

TEST_F(FormTest, EachClickListsTheProductWhichReproducesTheStartValues) {
  TForm1 form(RandomDraws(12345));
  std::vector<double> start;
  for (int i = 0; i < 10; ++i) start.push_back(form.B.Get(i));

  Click(form);
  std::vector<std::string> lines = MemoLines(form);
  ASSERT_EQ(lines.size(), 23u);
  const std::vector<double> first = ProductValues(lines, 11);
  std::vector<double> diff;
  for (std::size_t i = 0; i < 10; ++i) diff.push_back(first[i] - start[i]);
  EXPECT_LT(Norm(diff), 1e-7 * Norm(start));
  // The form's B is the product that was listed.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[13 + static_cast<std::size_t>(i)],
              "B[" + std::to_string(i) + "] := " + ValueText(form.B.Get(i), DecimalSeparator()));
  }

  // Later clicks start from the solution against its own product: the listing repeats.
  for (std::size_t k = 2; k <= 3; ++k) {
    Click(form);
    lines = MemoLines(form);
    ASSERT_EQ(lines.size(), 11u + 12u * k);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 12, lines.end()),
              std::vector<std::string>(lines.begin() + 11, lines.begin() + 23));
  }
  EXPECT_TRUE(reported_.empty());
}

TEST_F(FormTest, AFailedSolveIsReportedAndChangesNothing) {
  TForm1 form(RandomDraws(77));
  const TVec b = form.B, x = form.X;
  const std::vector<std::string> before = MemoLines(form);

  hostdev::FailCall(hostdev::Entry::cublasDgemv_v2, 1, CUBLAS_STATUS_EXECUTION_FAILED);
  Click(form);  // through the event loop: the guard must stop the exception there
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("CUBLAS_STATUS_EXECUTION_FAILED"), std::string::npos) << reported_[0];
  EXPECT_EQ(MemoLines(form), before);
  EXPECT_EQ(form.B, b);
  EXPECT_EQ(form.X, x);
  EXPECT_EQ(hostdev::LiveBytes(), 0u);

  Click(form);
  EXPECT_EQ(MemoLines(form).size(), 23u);
  EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(FormTest, AFailedProductIsReportedAndKeepsB) {
  TForm1 form(RandomDraws(78));
  const TVec b = form.B;
  const std::vector<std::string> before = MemoLines(form);

  // The solve on a copy tells how many uploads it makes and what solution it finds; the
  // upload after those is the product's first.
  TVec solution = form.X;
  hostdev::ResetCounters();
  form.A.Gmres(form.B, solution);
  const std::uint64_t solveUploads = hostdev::Calls(hostdev::Entry::cublasSetVector);
  ASSERT_GT(solveUploads, 0u);

  hostdev::FailCall(hostdev::Entry::cublasSetVector, solveUploads + 1, CUBLAS_STATUS_MAPPING_ERROR);
  Click(form);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("CUBLAS_STATUS_MAPPING_ERROR"), std::string::npos) << reported_[0];
  EXPECT_EQ(MemoLines(form), before);
  EXPECT_EQ(form.B, b);
  EXPECT_EQ(form.X, solution) << "the solve had finished: X holds its solution";
  EXPECT_EQ(hostdev::LiveBytes(), 0u);

  Click(form);
  const std::vector<std::string> after = MemoLines(form);
  ASSERT_EQ(after.size(), 23u);
  std::vector<double> diff;
  const std::vector<double> product = ProductValues(after, 11);
  for (int i = 0; i < 10; ++i) diff.push_back(product[static_cast<std::size_t>(i)] - b.Get(i));
  EXPECT_LT(Norm(diff), 1e-7 * Norm(b.Values));
}

TEST_F(FormTest, TheReporterReceivesAnErrorFromFormCreate) {
  int k = 0;
  TForm1 form([&k] { return ++k == 3 ? 250 : 1; });
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("draw 3 is 250"), std::string::npos) << reported_[0];
  EXPECT_EQ(form.ui.Memo1->toPlainText(), "") << "the stored text is gone, nothing else is listed";
}

TEST_F(FormTest, TheMemoHoldsWhatTheConsoleTwinPrints) {
  TForm1 form(RandomDraws(424242));
  Click(form);
  Click(form);
  const auto r = testing_support::RunProgram(GMRES_CONSOLE_PATH,
                                             {"--seed", "424242", "--clicks", "2", "--device", "host"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, form.ui.Memo1->toPlainText().toStdString() + "\n");
}

}  // namespace
}  // namespace gpugmres

int main(int argc, char** argv) {
  // Discovery and a run by hand need no display either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  gpugmres::SelectDevice(gpugmres::DeviceChoice::Host);
  return RUN_ALL_TESTS();
}
