// The simulated run: the settings checked as the command line checks them.

#include "convert.h"

#include "sim/simulate.h"

namespace velofold::python {

namespace {

    // The signature is written by hand and shows lines="sextet", although the bound default is
    // None: the lambda needs None to tell an omitted pattern from a given one.
    const char* const kSimulateDoc
        = R"(simulate(seed=1, shift=0, counts=1000000000, lines="sextet", vmax=10.0, drift=0, gain=1.0,
         sites=None, depth=0.2, thickness=None, source_width=None)

A simulated run, as `velofold-cli simulate` writes it.

Poisson counts of a resonant band with the absorption lines of a pattern,
the same for a seed on every machine.

Parameters
----------
seed : int, optional
    Seed of the counts, 0 to 18446744073709551615. Default 1.
shift : int, optional
    Rotation of the second half: the fold shift that aligns the run.
    Default 0.
counts : int, optional
    Expected total count of the matrix, at most 10**12. Default 10**9.
lines : {"sextet", "doublet", "singlet"}, optional
    Absorption pattern; the sextet is alpha-iron. Default "sextet".
sites : str or list of str, optional
    Sites with known parameters instead of lines, as `--site` takes them,
    e.g. "doublet:is=0.35,qs=0.7,area=0.4" (keys is, qs, bhf, ratio, width,
    area, each at most once; a width at least 0.194 mm/s).
depth : float, optional
    With sites: the fraction of resonant photons absorbed at the deepest
    line centre, above 0 and at most 0.5, and at most what keeps every
    channel within all resonant photons where lines overlap. Default 0.2.
vmax : float, optional
    Velocity amplitude V of the drive in mm/s, above 0 and at most 100:
    folded channel k sees (255.5 - k) * V / 256. Default 10.
drift : int, optional
    A bad run: the drive's rotation moves steadily from shift to
    shift + drift channels, -512 to 512. Default 0.
gain : float, optional
    A bad run: pulse heights multiplied by gain, 0.25 to 4. Default 1.
thickness : float, optional
    With sites: a thick absorber of this effective thickness t_a (above 0, at most 100) in place of depth, the
    resonant photons crossing it through the transmission integral, as `simulate --thickness`; widths may then be
    as narrow as the natural 0.097 mm/s.
source_width : float, optional
    With thickness: the source line's full width at half maximum, mm/s, from the natural 0.097 (default) to 10.

Returns
-------
numpy.ndarray
    The counts, dtype uint32, shape (129, 1024): the bytes of the .big file
    the command line writes for the same settings.

Raises
------
ValueError
    A setting out of its range.
OverflowError
    An integer beyond what its setting's integer holds (seed and counts 0 to
    18446744073709551615, shift and drift -2147483648 to 2147483647).
TypeError
    A setting of the wrong type: an integer setting takes int or numpy's
    integers, never a float or a bool.
)";

} // namespace

void bindSimulate(py::module_& m)
{
    // Checks the settings one after the other, the first bad one raising its error, and draws the
    // counts only when all have passed. Integer settings arrive as plain objects so that toInteger
    // decides on type and range instead of pybind11's conversion.
    m.def(
        "simulate",
        [](const py::object& seed, const py::object& shift, const py::object& counts, const py::object& lines,
            double vmax, const py::object& drift, double gain, const py::object& sites, double depth,
            const py::object& thickness, const py::object& sourceWidth) {
            SimulationSettings settings;
            settings.seed = toInteger<std::uint64_t>(seed, "seed");
            settings.shift = toInteger<std::int32_t>(shift, "shift");
            settings.counts = toInteger<std::uint64_t>(counts, "counts", 0, kMaxSimulatedCounts);
            // None means the sextet, but the argument itself stays None for the check against
            // sites below.
            const std::string pattern = lines.is_none() ? "sextet" : toText(lines, "lines");
            const std::optional<LinePattern> parsed = parseLinePattern(pattern);
            if (!parsed)
                throw py::value_error("lines: '" + pattern + "' is not sextet, doublet or singlet");
            settings.lines = *parsed;
            // Compares what the caller gave, not the resulting pattern, so lines="sextet" with
            // sites is refused although the sextet is the default.
            if (!sites.is_none() && !lines.is_none())
                throw py::value_error("lines and sites cannot be given together");
            // Without sites this loop must add nothing: an empty settings.sites is what makes the
            // simulation use the line pattern.
            for (const std::string& text : toStrings(sites, "sites")) {
                std::string error;
                // The smallest width depends on the model. Without thickness a line's width
                // includes the source's, so it starts at 0.194 mm/s, twice the natural 0.097. With
                // thickness the source width enters separately and the absorber line may go down
                // to 0.097.
                const std::optional<SiteSpec> site
                    = parseSiteSpec(text, error, thickness.is_none() ? kNarrowestTransmissionLine : kNaturalLineWidth);
                if (!site)
                    throw py::value_error("sites: " + error);
                settings.sites.push_back(*site);
            }
            // Waits until all sites are parsed, because it works on the areas of the whole list.
            if (std::string error; !settings.sites.empty() && !settleAreas(settings.sites, error))
                throw py::value_error("sites: " + error);
            // Written as a negated range so that NaN, for which every comparison is false, is
            // refused too. The other float checks below have the same form.
            if (!(depth > 0.0 && depth <= kMaxSimulatedDepth))
                throw py::value_error("depth: " + py::repr(py::float_(depth)).cast<std::string>()
                    + " is not a decimal number above 0 and at most 0.5");
            settings.depth = depth;
            if (!thickness.is_none()) {
                settings.thickness = thickness.cast<double>();
                // Thickness only acts on sites, so it is refused with a line pattern even when its
                // value is in range.
                if (settings.sites.empty()
                    || !(settings.thickness > 0.0 && settings.thickness <= kMaxSimulatedThickness))
                    throw py::value_error("thickness: a thick absorber of sites, t_a above 0 and at most 100");
            }
            // When omitted, the default held by SimulationSettings stays.
            if (!sourceWidth.is_none()) {
                settings.sourceWidth = sourceWidth.cast<double>();
                if (thickness.is_none() || !(settings.sourceWidth >= kNaturalLineWidth && settings.sourceWidth <= 10.0))
                    throw py::value_error("source_width: with a thickness, from the natural 0.097 to 10 mm/s");
            }
            // Zero would give every column the same velocity. At 10 mm/s the first column sees -10
            // + 0.5 * 20 / 512, about -9.98.
            if (!(vmax > 0.0 && vmax <= kMaxSimulatedVmax))
                throw py::value_error("vmax: " + py::repr(py::float_(vmax)).cast<std::string>()
                    + " is not a velocity above 0 and at most 100 mm/s");
            settings.vmax = vmax;
            settings.drift = toInteger<std::int32_t>(drift, "drift", -kMaxSimulatedDrift, kMaxSimulatedDrift);
            // The simulation divides row numbers by the gain, so it must stay away from zero.
            if (!(gain >= kMinSimulatedGain && gain <= kMaxSimulatedGain))
                throw py::value_error("gain: " + py::repr(py::float_(gain)).cast<std::string>()
                    + " is not a decimal number from 0.25 to 4");
            settings.gain = gain;
            // Needs depth, vmax and thickness already stored, as it computes the absorption of
            // every column from them. Three equal sites on the same line at depth 0.5 would absorb
            // about 1.5 of the photons, which is refused with 0.333 as the largest depth. The
            // built-in patterns skip it.
            if (const std::optional<std::string> over
                = settings.sites.empty() ? std::nullopt : overAbsorption(settings))
                throw py::value_error("depth: " + *over);
            // Allocated while the GIL is still held, since this creates a Python object.
            py::array_t<std::uint32_t> matrix = newMatrix();
            {
                // Other Python threads can run while the counts are drawn. The local matrix keeps
                // the array alive and nobody else has it yet. simulateRun only asserts its ranges,
                // so in a build with NDEBUG the checks above are what enforces them.
                py::gil_scoped_release released;
                simulateRun(settings, matrixOf(matrix));
            }
            return matrix;
        },
        py::arg("seed") = 1, py::arg("shift") = 0, py::arg("counts") = 1'000'000'000, py::arg("lines") = py::none(),
        py::arg("vmax") = 10.0, py::arg("drift") = 0, py::arg("gain") = 1.0, py::arg("sites") = py::none(),
        py::arg("depth") = 0.2, py::arg("thickness") = py::none(), py::arg("source_width") = py::none(), kSimulateDoc);
}

} // namespace velofold::python
