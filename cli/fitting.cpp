#include "fitting.h"

#include "fitentry.h"
#include "module.h"

#include <dlfcn.h>

namespace velofold::cli {

namespace {

    struct Fitting {
        VelofoldCalibrateSpectrum calibrate = nullptr;
        std::string error;
    };

    const Fitting& fitting()
    {
        static const Fitting loaded = [] {
            const OpenedModule module = openModule(VELOFOLD_FITTING_MODULE);
            if (!module.handle)
                return Fitting { nullptr, module.error };
            auto* calibrate
                = reinterpret_cast<VelofoldCalibrateSpectrum>(::dlsym(module.handle, kVelofoldCalibrateSpectrum));
            if (!calibrate)
                return Fitting { nullptr, std::string(VELOFOLD_FITTING_MODULE) + " lacks its entry point" };
            return Fitting { calibrate, {} };
        }();
        return loaded;
    }

} // namespace

std::optional<CalibrationFit> fitCalibration(
    const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options, std::string& error)
{
    if (!fitting().calibrate) {
        error = fitting().error;
        return std::nullopt;
    }
    CalibrationFit fit;
    if (fitting().calibrate(spectrum, &options, &fit) != 0) {
        error = "the calibration fit failed";
        return std::nullopt;
    }
    return fit;
}

} // namespace velofold::cli
