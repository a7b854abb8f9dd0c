#include "clirunner.h"
#include "sim/simulate.h"
#include "testutil.h"

#include "cli/fitting.h"

#include <dlfcn.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velofold {
namespace {

    namespace fs = std::filesystem;

    // A copy of velofold-cli in a folder of its own, beside copies of its modules that a test may spoil: the tool
    // opens the modules beside its executable.
    class ModuleSeam : public testing::Test {
    protected:
        void SetUp() override
        {
            auto matrix = std::make_unique<test::MatrixBox>();
            simulateRun({ 2, 3, 50'000'000, LinePattern::Sextet }, matrix->m);
            test::writeMatrix(m_dir / "run.big", matrix->m);
            fs::create_directory(m_dir / "bin");
            fs::copy_file(test::cliPath(), bin("velofold-cli"));
            for (const char* module : modules())
                fs::copy_file(module, bin(fs::path(module).filename().string()));
        }

        static std::vector<const char*> modules()
        {
#ifdef TEST_DRAWING_MODULE
            return { TEST_FITTING_MODULE, TEST_DRAWING_MODULE };
#else
            return { TEST_FITTING_MODULE };
#endif
        }
        std::string path(const std::string& name) const { return (m_dir / name).string(); }
        std::string bin(const std::string& name) const { return (m_dir / "bin" / name).string(); }
        test::CliRun run(const std::vector<std::string>& args)
        {
            return test::runProgram(m_dir, bin("velofold-cli"), args);
        }

        // The command that opens the module, with the output it would write.
        struct Use {
            std::vector<std::string> args;
            const char* output;
        };
        Use useOf(const std::string& module) const
        {
            if (module.find("fitting") != std::string::npos)
                return { { "calibrate", "-o", path("iron.cal"), path("run.big") }, "iron.cal" };
            return { { "fold", "--shift", "3", "--png", path("plot.png"), path("run.big") }, "plot.png" };
        }

        test::TempDir m_dir;
    };

    TEST_F(ModuleSeam, TheModulesOfThisBuildAreUsed)
    {
        for (const char* module : modules()) {
            const Use use = useOf(module);
            const test::CliRun done = run(use.args);
            EXPECT_EQ(done.code, 0) << module << ": " << done.err;
            EXPECT_TRUE(fs::exists(path(use.output))) << module;
        }
    }

    // The same sources built under another identity stand for a module left from another version or build: the
    // structs crossing the seam may differ, so nothing in it may run.
    TEST_F(ModuleSeam, AModuleOfAnotherBuildIsRefusedNamingBothIdentities)
    {
        struct Stale {
            const char* module;
            const char* identity;
        };
        const Stale stales[] = { { TEST_STALE_MODULE, TEST_STALE_IDENTITY },
            { TEST_OTHER_VERSION_MODULE, TEST_OTHER_VERSION_IDENTITY } };
        for (const char* module : modules()) {
            const std::string name = fs::path(module).filename().string();
            for (const Stale& stale : stales) {
                SCOPED_TRACE(name + " built as " + stale.identity);
                fs::copy_file(stale.module, bin(name), fs::copy_options::overwrite_existing);
                const Use use = useOf(name);
                const test::CliRun refused = run(use.args);
                EXPECT_EQ(refused.code, 1);
                EXPECT_EQ(refused.out, "");
                EXPECT_FALSE(fs::exists(path(use.output)));
                EXPECT_NE(refused.err.find("cannot load the module " + bin(name) + ": "), std::string::npos)
                    << refused.err;
                EXPECT_NE(refused.err.find(std::string("built as ") + stale.identity
                              + " but this velofold-cli as " TEST_BUILD_IDENTITY),
                    std::string::npos)
                    << refused.err;
            }
            fs::copy_file(module, bin(name), fs::copy_options::overwrite_existing);
        }
    }

    // dlopen maps a truncated file blindly: the first page past its end kills the process with SIGBUS.
    TEST_F(ModuleSeam, ADamagedModuleIsRefusedWithAMessage)
    {
        struct Case {
            const char* name;
            double kept; // of the file's bytes
        };
        const Case cases[] = {
            { "header_cut", 0.0001 },
            { "half", 0.5 },
            { "last_bytes_cut", 0.9999 },
        };
        for (const char* module : modules()) {
            const std::string name = fs::path(module).filename().string();
            for (const Case& c : cases) {
                SCOPED_TRACE(name + " " + c.name);
                const std::string bytes = test::readBytes(module);
                const std::size_t kept = std::size_t(double(bytes.size()) * c.kept);
                ASSERT_LT(kept, bytes.size());
                test::writeBytes(bin(name), bytes.data(), kept);
                const Use use = useOf(name);
                const test::CliRun refused = run(use.args);
                EXPECT_EQ(refused.code, 1);
                EXPECT_FALSE(fs::exists(path(use.output)));
                EXPECT_NE(refused.err.find("cannot load the module " + bin(name) + ": the file is damaged ("),
                    std::string::npos)
                    << refused.err;
            }
            fs::copy_file(module, bin(name), fs::copy_options::overwrite_existing);
        }
    }

    // Ceres logs through glog, straight to standard error; once opened, the fitting module keeps those lines from the
    // tool's standard error (the process shares one glog).
    TEST(FittingModule, KeepsTheSolversLogOffStandardError)
    {
        testing::internal::CaptureStderr();
        LOG(WARNING) << "a warning before the module";
        void* module = ::dlopen(TEST_FITTING_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        auto* factory = reinterpret_cast<const cli::Fitting* (*)()>(::dlsym(module, cli::kFittingFactory));
        ASSERT_NE(factory, nullptr);
        ASSERT_NE(factory(), nullptr);
        LOG(WARNING) << "a warning after";
        LOG(ERROR) << "an error after";
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("a warning before the module"), std::string::npos) << err;
        EXPECT_EQ(err.find("after"), std::string::npos) << err;
    }

    // Every command that draws, with the figure it would write: the drawing is asked for each kind of figure.
    struct Drawer {
        const char* name;
        std::vector<std::string> args;
        const char* output;
    };
    std::vector<Drawer> drawers(const std::function<std::string(const char*)>& path)
    {
        return {
            { "fold_png", { "fold", "--shift", "3", "--png", path("plot.png"), path("run.big") }, "plot.png" },
            { "fold_report", { "fold", "--shift", "-3", "--report", path("fold.pdf"), path("run.big") }, "fold.pdf" },
            { "series_png", { "series", "--shift", "3", "--png", "--out-dir", path("series"), path("run.big") },
                "series/run.png" },
            { "fit_report",
                { "fit", "--calibration", path("iron.cal"), "--model", "sextet", "--report", path("fit.svg"),
                    path("run.big") },
                "fit.svg" },
            { "series_trend",
                { "series", "--calibration", path("iron.cal"), "--fit", "sextet", "--trend", path("trend.pdf"),
                    "--summary", path("fit.csv"), path("run.big") },
                "trend.pdf" },
        };
    }

#ifdef TEST_DRAWING_MODULE
    // The drawing is an image renderer: a platform that needs a display, or none named, must not abort it.
    TEST_F(ModuleSeam, DrawsOffscreenWhateverThePlatformVariableSays)
    {
        for (const char* platform : { "xcb", "wayland", "", "no-such-platform" }) {
            SCOPED_TRACE(platform);
            const std::string before
                = std::string("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM='") + platform + "'";
            fs::remove(path("plot.png"));
            fs::remove(path("fold.pdf"));
            const test::CliRun fold = test::runProgram(m_dir, bin("velofold-cli"),
                { "fold", "--shift", "3", "--png", path("plot.png"), "--report", path("fold.pdf"), path("run.big") },
                before);
            EXPECT_EQ(fold.code, 0) << fold.err;
            EXPECT_EQ(test::readBytes(path("plot.png")).rfind("\x89PNG\r\n\x1a\n", 0), 0u);
            EXPECT_EQ(test::readBytes(path("fold.pdf")).rfind("%PDF-", 0), 0u);

            fs::remove_all(path("series"));
            const test::CliRun series = test::runProgram(m_dir, bin("velofold-cli"),
                { "series", "--shift", "3", "--png", "--out-dir", path("series"), path("run.big") }, before);
            EXPECT_EQ(series.code, 0) << series.err;
            EXPECT_EQ(test::readBytes(path("series/run.png")).rfind("\x89PNG\r\n\x1a\n", 0), 0u);
        }
    }

    // Without its module the drawing is a null one, which refuses each kind of figure with the loader's reason.
    TEST_F(ModuleSeam, AMissingDrawingModuleRefusesEveryFigureWithTheReason)
    {
        ASSERT_EQ(run({ "calibrate", "-o", path("iron.cal"), path("run.big") }).code, 0);
        const std::string module = fs::path(TEST_DRAWING_MODULE).filename().string();
        fs::remove(bin(module));
        for (const Drawer& drawer : drawers([&](const char* name) { return path(name); })) {
            SCOPED_TRACE(drawer.name);
            const test::CliRun refused = run(drawer.args);
            EXPECT_EQ(refused.code, 1);
            EXPECT_FALSE(fs::exists(path(drawer.output)));
            EXPECT_NE(refused.err.find("cannot load the module " + module + ": not found beside " + bin("")),
                std::string::npos)
                << refused.err;
        }
    }
#else
    // A build without Qt has a null drawing: every option that asks for a figure is a usage error, before any work.
    TEST_F(ModuleSeam, WithoutQtEveryFigureIsAUsageError)
    {
        ASSERT_EQ(run({ "calibrate", "-o", path("iron.cal"), path("run.big") }).code, 0);
        for (const Drawer& drawer : drawers([&](const char* name) { return path(name); })) {
            SCOPED_TRACE(drawer.name);
            const test::CliRun refused = run(drawer.args);
            EXPECT_EQ(refused.code, 2);
            EXPECT_EQ(refused.out, "");
            EXPECT_FALSE(fs::exists(path(drawer.output)));
            EXPECT_NE(refused.err.find("this velofold-cli was built without its drawing (no Qt)"), std::string::npos)
                << refused.err;
        }
    }
#endif

} // namespace
} // namespace velofold
