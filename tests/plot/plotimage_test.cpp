#include "plot/plotimage.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace velofold {
namespace {

    // The fuzzer runs the command many times in one process: every PNG after the first installed the message filter
    // again, which then passed messages on to itself, so the next Qt warning never returned.
    TEST(PlotImageDeathTest, WarningsStillReachStandardErrorAfterSeveralPlots)
    {
        EXPECT_EXIT(
            {
                alarm(20);
                auto store = std::make_unique<SpectrumStore>();
                for (int k = 0; k < 3; ++k)
                    if (!renderPlotPng(*store, 0, 40, 30))
                        std::_Exit(3);
                qWarning("a warning after three plots");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "a warning after three plots");
    }

} // namespace
} // namespace velofold
