/*
 * Turns the text of the command line into checked simulation settings, simulates one run in memory
 * and saves its matrix as a .big file. Parsing only stores strings; their values are read and
 * range-checked later, when the command runs, so that each refusal can quote the text as typed.
 * The checks go in a fixed order, sites before the absorber's depth or thickness, because the
 * later ones look at the sites already collected. A bad value leaves as a UsageError before
 * anything is simulated, while a failed save is printed and becomes exit code 1.
 */
#include "simulate.h"

#include "console.h"

#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "text/strtoint.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace velofold::cli {

namespace {

    // Plain decimal digits only, so that a seed or a count means the same to every user.
    bool parseUnsigned(const std::string& text, std::uint64_t& value)
    {
        // Without this an empty text would skip the loop and pass as 0.
        if (text.empty())
            return false;
        std::uint64_t result = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            const unsigned digit = unsigned(c - '0');
            // Tested before multiplying, as unsigned arithmetic would wrap silently. With
            // 1844674407370955161 read so far, a final 5 passes, since (UINT64_MAX - 5) / 10 is
            // that same number, and gives UINT64_MAX itself; a final 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (result > (UINT64_MAX - digit) / 10)
                return false;
            result = result * 10 + digit;
        }
        // Assigned only once the whole text is accepted, so a refused text leaves the caller's
        // value as it was.
        value = result;
        return true;
    }

    // A decimal number read the same under every locale; the whole text must be the number.
    bool parseReal(const std::string& text, double& value)
    {
        const char* end = text.data() + text.size();
        // The fixed format takes no exponent: "1e3" stops at the e, short of the end, and is
        // refused, though value then already holds 1. A leading plus or space fails too, but "nan"
        // and "inf" are read as numbers, so callers must check the range themselves.
        const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
        return error == std::errc() && stop == end;
    }

} // namespace

// The options are bound by reference: parsing writes into them, so they must outlive it.
CLI::App* addSimulateCommand(CLI::App& app, SimulateOptions& options)
{
    CLI::App* command = app.add_subcommand("simulate",
        "Write a simulated run (.big): Poisson counts of a resonant band with the absorption lines of a pattern, "
        "the same for a seed on every machine");
    command->add_option("--seed", options.seed, "Seed of the counts, 0 to 18446744073709551615 (default 1)");
    command->add_option(
        "--shift", options.shift, "Rotation of the second half: the fold shift that aligns the run (default 0)");
    command->add_option("--counts", options.counts, "Expected total count of the matrix (default 1000000000)");
    command->add_option(
        "--lines", options.lines, "Absorption pattern: sextet (alpha-iron), doublet or singlet (default sextet)");
    command->add_option("--site", options.sites,
        "A site instead of --lines, TYPE:KEY=V,... (repeatable), TYPE singlet, doublet, sextet, bdist (a Gaussian "
        "distribution of a sextet's fields: mean and sd in T), qsdist (of a doublet's splittings: mean and sd in "
        "mm/s) or combined; keys is (isomer shift, mm/s relative to the alpha-iron centroid), qs (a doublet's "
        "quadrupole splitting, a sextet's quadrupole shift 2 eps, a combined site's eQVzz/2, mm/s), bhf (T), eta, "
        "theta and phi (a combined site's asymmetry and the field's angles in the gradient's axes, degrees), ratio (a "
        "sextet's line 2 over line 3, default 2; a doublet's upper line over its lower, default 1), outer (a "
        "sextet's line 1 over line 3, default 3), texture (the mean cos^2 of the beam's angle to the site's "
        "preferred axis, default a powder's 1/3), beam-theta and beam-phi (a combined site's axis of that "
        "texture in the gradient's axes, degrees, default its principal axis; with texture=1 a single crystal's "
        "beam), width (full "
        "width at half maximum, mm/s, default 0.28, at least 0.194: twice the natural width), area (the site's share "
        "of the absorption area; sites without "
        "one share what the others leave); each key at most once, e.g. doublet:is=0.35,qs=0.7,area=0.4");
    command->add_option("--depth", options.depth,
        "With --site: the fraction of resonant photons absorbed at the deepest line centre, above 0 and at most 0.5 "
        "(default 0.2); refused where overlapping lines would absorb more than every resonant photon");
    command->add_option("--thickness", options.thickness,
        "With --site: a thick absorber of effective thickness t_a (above 0, at most 100) in place of --depth, the "
        "resonant photons crossing it through the transmission integral over the source's line; the source's "
        "recoil-free fraction is 0.75");
    command->add_option("--source-width", options.sourceWidth,
        "With --thickness: the source line's full width at half maximum, mm/s, from the natural 0.097 (the default) "
        "to 10");
    // With V = 10 a channel is 10/256 = 0.0390625 mm/s wide: column 0 sees about -9.98 mm/s,
    // folded channel 0 about +9.98, and the zero channel lies near 255.5 + 2.8 = 258.3.
    command->add_option("--vmax", options.vmax,
        "Velocity amplitude V of the drive, mm/s, above 0 and at most 100 (default 10): first-half column c sees the "
        "source velocity -V + (c + 1/2) * V/256, so folded channel k sees (255.5 - k) * V/256; alpha-iron's centroid "
        "sits at -0.11 mm/s of the source, so a calibration finds velocity-per-channel -V/256 and zero-channel "
        "255.5 + 0.11 * 256/V");
    command->add_option("--drift", options.drift,
        "A bad run: the drive slips during the run, its rotation moving steadily from the shift to shift + D "
        "channels, -512 to 512 (default 0)");
    command->add_option("--gain", options.gain,
        "A bad run: pulse heights multiplied by F, moving the pulse-height spectrum and its resonant band, "
        "0.25 to 4 (default 1)");
    // The only option that must be given; the name is checked while parsing, unlike the values
    // above.
    command->add_option("-o,--output", options.outPath, "The .big file to write")->required()->check(fileName());
    return command;
}

namespace {

    void readThickness(const SimulateOptions& options, SimulationSettings& settings)
    {
        // No thickness means a thin absorber, and the settings keep their initial thickness and
        // source width.
        if (options.thickness.empty()) {
            if (!options.sourceWidth.empty())
                throw UsageError { "--source-width: only a thick absorber (--thickness) sees the source's line" };
            return;
        }
        // Relies on simulate having filled settings.sites before the call.
        if (settings.sites.empty())
            throw UsageError { "--thickness: a thick absorber is made of sites (--site)" };
        // The comparisons are negated so that "nan", which parseReal reads, is refused: every
        // comparison with it is false.
        if (!parseReal(options.thickness, settings.thickness) || !(settings.thickness > 0.0)
            || !(settings.thickness <= kMaxSimulatedThickness))
            throw UsageError { "--thickness: '" + options.thickness + "' is not a decimal number above 0 and at most "
                + "100" };
        if (!options.sourceWidth.empty()
            && (!parseReal(options.sourceWidth, settings.sourceWidth) || !(settings.sourceWidth >= kNaturalLineWidth)
                || !(settings.sourceWidth <= 10.0)))
            throw UsageError { "--source-width: '" + options.sourceWidth + "' is not a width from 0.097 to 10 mm/s" };
    }

    int simulate(const SimulateOptions& options)
    {
        SimulationSettings settings;
        if (!parseUnsigned(options.seed, settings.seed))
            throw UsageError { "--seed: '" + options.seed + "' is not a whole number from 0 to 18446744073709551615" };
        // StrToInt reports by exception; it is rethrown as a UsageError that names the option.
        try {
            settings.shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--shift: ") + error.what() };
        }
        if (!parseUnsigned(options.counts, settings.counts) || settings.counts > kMaxSimulatedCounts)
            throw UsageError { "--counts: '" + options.counts + "' is not a whole number from 0 to "
                + std::to_string(kMaxSimulatedCounts) };
        // An empty text stands for the default pattern, which is filled in even when sites are
        // given.
        const std::optional<LinePattern> lines = parseLinePattern(options.lines.empty() ? "sextet" : options.lines);
        if (!lines)
            throw UsageError { "--lines: '" + options.lines + "' is not sextet, doublet or singlet" };
        settings.lines = *lines;
        // Looks at the typed text, not at settings.lines, which by now holds a pattern in either
        // case.
        if (!options.sites.empty() && !options.lines.empty())
            throw UsageError { "--lines and --site cannot be given together" };
        for (const std::string& text : options.sites) {
            std::string error;
            // A thick absorber's lines are its own, at least the natural width; a thin one's are transmission lines.
            const std::optional<SiteSpec> site = parseSiteSpec(
                text, error, options.thickness.empty() ? kNarrowestTransmissionLine : kNaturalLineWidth);
            if (!site)
                throw UsageError { "--site: " + error };
            settings.sites.push_back(*site);
        }
        // Must wait until the loop has collected every site: a site without an area takes its
        // share from what the others leave.
        if (std::string error; !settings.sites.empty() && !settleAreas(settings.sites, error))
            throw UsageError { "--site: " + error };
        // The depth scales the sites' lines; the line patterns keep their own depths.
        if (!options.depth.empty() && settings.sites.empty())
            throw UsageError { "--depth needs --site: the line patterns of --lines have depths of their own" };
        if (!options.depth.empty() && !options.thickness.empty())
            throw UsageError {
                "--depth and --thickness cannot be given together: a thick absorber's depth is its own"
            };
        // The default is applied here, not in the options, so that the checks above can tell a
        // typed depth from none.
        const std::string depth = options.depth.empty() ? "0.2" : options.depth;
        if (!parseReal(depth, settings.depth) || !(settings.depth > 0.0) || !(settings.depth <= kMaxSimulatedDepth))
            throw UsageError { "--depth: '" + depth + "' is not a decimal number above 0 and at most 0.5" };
        readThickness(options, settings);
        const std::string& vmax = options.vmax;
        // Called without a format, so unlike parseReal it takes an exponent: "1e1" is 10. The
        // whole text must still be used up, and the negated range refuses "nan".
        const auto parsed = std::from_chars(vmax.data(), vmax.data() + vmax.size(), settings.vmax);
        if (parsed.ec != std::errc() || parsed.ptr != vmax.data() + vmax.size()
            || !(settings.vmax > 0.0 && settings.vmax <= kMaxSimulatedVmax))
            throw UsageError { "--vmax: '" + vmax + "' is not a velocity above 0 and at most 100 mm/s" };
        try {
            settings.drift = StrToInt(options.drift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--drift: ") + error.what() };
        }
        // Both ends are allowed: -512 and 512 pass, 513 does not.
        if (settings.drift < -kMaxSimulatedDrift || settings.drift > kMaxSimulatedDrift)
            throw UsageError { "--drift: " + options.drift + " is not from -512 to 512" };
        if (!parseReal(options.gain, settings.gain) || !(settings.gain >= kMinSimulatedGain)
            || !(settings.gain <= kMaxSimulatedGain))
            throw UsageError { "--gain: '" + options.gain + "' is not a decimal number from 0.25 to 4" };
        // Comes after the areas, depth and thickness are settled, since it judges the settings as
        // a whole; line patterns skip it.
        if (const std::optional<std::string> over = settings.sites.empty() ? std::nullopt : overAbsorption(settings))
            throw UsageError { "--depth " + depth + ": " + *over };
        // Checked before the simulation, so that a refused output name costs no computing.
        if (const std::optional<std::string> clash = findOutputClash({}, { { "--output", options.outPath, -1, true } }))
            throw UsageError { *clash };

        auto store = std::make_unique<SpectrumStore>();
        simulateRun(settings, store->WorkMatrix);
        // Not a UsageError: the options were good, so the message is printed here and the exit
        // code is 1 rather than 2.
        if (const FileResult saved = SaveMatrixFile(*store, options.outPath); !saved) {
            printError(saved.message);
            return 1;
        }
        return 0;
    }

} // namespace

// The UsageErrors thrown by simulate are not caught here but pass to runSubcommand.
int runSimulate(const SimulateOptions& options)
{
    return runSubcommand([&] { return simulate(options); });
}

} // namespace velofold::cli
