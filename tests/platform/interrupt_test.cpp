// Ctrl+C held back while a program must not be stopped.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/interrupt.h"

namespace {

TEST(HoldInterrupts, CtrlCIsCountedAndSaidInsteadOfEndingTheProgram) {
  const unsigned before = plat::HoldInterrupts::held();
  {
    plat::HoldInterrupts hold("held\n");
    // Only one holder at a time: a second one holds nothing and restores nothing.
    { plat::HoldInterrupts second("second\n"); }
    testing::internal::CaptureStderr();
    std::raise(SIGINT);
    std::raise(SIGINT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "held\nheld\n");
  }
  EXPECT_EQ(plat::HoldInterrupts::held(), before + 2);
  // What Ctrl+C did before is back: here, an ignored signal stays ignored.
  std::signal(SIGINT, SIG_IGN);
  { plat::HoldInterrupts again("again\n"); }
  std::raise(SIGINT);
  EXPECT_EQ(plat::HoldInterrupts::held(), before + 2);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
