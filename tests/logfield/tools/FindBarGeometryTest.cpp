// The find bar in the log's narrow panel: at the panel's 380 px and with
// the desktop's 9 pt font as with a large 12 pt one, the controls fold into
// rows rather than overlap or leave the bar, the query keeps room for about
// twenty characters, and no control is narrower than its text.
#include <logfield/Edit.h>
#include <logfield/Tools.h>
#include <tools/FindBar.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

#include <EventLoop.h>

namespace {

using logfield::Edit;
using logfield::FindBar;

struct Case {
  int points;
  int width;
  const char* status;  // the longest the bar shows in practice
  bool progress;
  friend void PrintTo(const Case& c, std::ostream* out) {
    *out << c.points << " pt, " << c.width << " px, \"" << c.status << '"'
         << (c.progress ? ", progress" : "");
  }
};

class FindBarGeometryTest : public testing::TestWithParam<Case> {};

TEST_P(FindBarGeometryTest, ControlsFoldInsteadOfOverlapping) {
  const Case c = GetParam();
  Edit edit;
  logfield::AddTools(edit);
  QFont font = edit.font();
  font.setPointSize(c.points);
  edit.setFont(font);
  edit.setPlainText(QStringLiteral("Read 40B\n"));
  edit.resize(c.width, 300);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  edit.setFocus();
  QTest::keyClick(&edit, Qt::Key_F, Qt::ControlModifier);
  auto* bar = edit.findChild<FindBar*>();
  ASSERT_NE(bar, nullptr);
  QTest::keyClicks(bar->field(), QStringLiteral("Read 40B"));
  bar->searchStarted();
  bar->setFailed(QString::fromLatin1(c.status));
  if (c.progress) {
    bar->findChild<QProgressBar*>()->show();
  }
  // The rows settle, and the field gives the panel the height they take.
  const auto settled = [&] {
    return bar->isVisible() && bar->height() == bar->sizeHint().height();
  };
  ASSERT_TRUE(ServeUntil(settled, 5000));
  QCoreApplication::processEvents();

  // The bar is inside the field, below the text.
  const QRect barRect = bar->geometry();
  EXPECT_TRUE(edit.rect().contains(barRect))
      << barRect.x() << "," << barRect.y() << " " << barRect.width() << "x" << barRect.height();
  EXPECT_LE(edit.viewport()->geometry().bottom(), barRect.top());

  std::vector<QWidget*> shown;
  for (QWidget* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisible()) shown.push_back(w);
  }
  ASSERT_GE(shown.size(), 6u);
  for (QWidget* w : shown) {
    const QString name = w->accessibleName() + " " + w->metaObject()->className();
    EXPECT_TRUE(bar->rect().contains(w->geometry())) << name.toStdString() << " leaves the bar";
    // Its whole text or hint fits: nothing clipped.
    EXPECT_GE(w->width(), std::min(w->sizeHint().width(), w->maximumWidth()))
        << name.toStdString() << " is clipped";
    EXPECT_GE(w->height(), w->sizeHint().height()) << name.toStdString() << " is cut short";
    for (QWidget* other : shown) {
      if (other == w) continue;
      EXPECT_FALSE(w->geometry().intersects(other->geometry()))
          << name.toStdString() << " overlaps "
          << (other->accessibleName() + " " + other->metaObject()->className()).toStdString();
    }
  }
  const QLineEdit* field = bar->field();
  EXPECT_GE(field->width(), 20 * field->fontMetrics().averageCharWidth());
  // The clear button sits inside the field, named for screen readers.
  for (QToolButton* clear : field->findChildren<QToolButton*>()) {
    EXPECT_FALSE(clear->accessibleName().isEmpty());
    if (clear->isVisible()) {
      EXPECT_TRUE(field->rect().contains(clear->geometry()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Panels, FindBarGeometryTest,
    testing::Values(Case{9, 380, "1 of 20", false}, Case{12, 380, "1 of 20", false},
                    Case{9, 380, "12,345,678 lines shown so far, read-only", true},
                    Case{12, 380, "12,345,678 lines shown so far, read-only", true},
                    Case{12, 900, "12,345 of 67,890", false}),
    [](const testing::TestParamInfo<Case>& info) {
      return std::to_string(info.param.points) + "pt_" + std::to_string(info.param.width) + "px_" +
             std::to_string(info.index);
    });

}  // namespace
