// main() for test binaries that need a QApplication: widgets run on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The main window checks the host firewall when it opens; tests never touch the machine's own
  // ruleset. Firewall tests switch the check on inside a network namespace of their own.
  setenv("HOURLOOM_FIREWALL", "off", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
