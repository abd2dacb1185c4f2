/*
 * Supplies the demo's fixed help text and plot layouts, and a helper that puts a text file in
 * place in one step. The axes functions fill in a PlotAxes and leave its other fields at their
 * defaults; DrawPlot later checks the bounds they chose. Nothing here draws or renders.
 */
#include "tools/studio/charts/Demo.h"

#include "platform/host/AtomicFile.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {

// A plain description that nothing checks against the files written. The knee at 0.8 stands both
// here and in HdrCurveAxes, so a change to one needs the other changed too.
std::string DemoFilesHelp() {
  return R"help(Files written into DIR:
  contact-sheet.png      the eight panels below two by two, each labelled with its settings
  wide-gamut-p3.exr      the chart's values taken as Display P3 (shown unconverted: top left)
  wide-gamut-p3-to-srgb.exr
                         those values converted from Display P3 to sRGB (the working space) with
                         Color Profile Converter, relative colorimetric: saturated colors move
  film-scan.dpx          the chart as a 10-bit printing-density log film scan (flat and pale as it is)
  film-scan-to-srgb.exr  the scan converted with "Generic Film Scan (DPX Log)" to sRGB
  hdr-amount-100.exr     HDR Highlight Compression at its default amount: the ramps above 1.0 roll off
  hdr-amount-50.exr      the same at amount 50: half way between the input and the compressed image
  hdr-master-pq.tif      HDR delivery: the chart's values as ACEScg linear light (1.0 at reference white,
                         203 cd/m2) as a 16-bit Rec. ITU-R BT.2100 PQ master, with its ICC profile and
                         cicp tag (shown as PQ codes: reference white is 58%, the ramps reach 3248 cd/m2)
  hdr-master-sdr.exr     its SDR version, from the master: PQ to ACEScg, HDR Highlight Compression at
                         100%, ACEScg to sRGB
  hdr-curve.png          the compression curve in linear light (input against output, knee at 0.8),
  hdr-curve-log.png      on linear and on log2 axes, from the effect's own output on a gray ramp
  hdr-curve.csv          the plotted values
  transfer-curves.png    code value against linear light of the profiles used, reference white 1 (sRGB
  transfer-curves.csv    and Display P3 share one curve; the film scan's white is code 685 of 1023, and
                         its codes above hold light up to 13.5 times white; PQ reaches 49.3 times white,
                         10000 cd/m2, HLG 4.9 times, 1000 cd/m2), from the converter's output
  demo.tintwell          the project of the wide-gamut conversion: tintwell render demo.tintwell
                         wide-gamut-p3.exr out.exr gives wide-gamut-p3-to-srgb.exr again
  hdr-master-sdr.tintwell
                         the project of the SDR version (its three effects on one layer): tintwell
                         lut sdr.cube --project hdr-master-sdr.tintwell bakes PQ's SDR display LUT
Every run writes the same files.)help";
}

// A log axis cannot begin at 0, so that variant runs from 1/64 (2^-6) to 8 (2^3). Both of its axes
// share these bounds, which puts an unchanged value on the diagonal of the plot.
PlotAxes HdrCurveAxes(bool log) {
  PlotAxes axes;
  axes.title = log ? "HDR HIGHLIGHT COMPRESSION (LOG2 AXES)" : "HDR HIGHLIGHT COMPRESSION";
  axes.x_label = "INPUT, LINEAR LIGHT";
  axes.y_label = "OUTPUT";
  axes.log_x = axes.log_y = log;
  axes.x_min = log ? 1.0 / 64 : 0.0;
  axes.x_max = log ? 8.0 : 4.0;
  axes.y_min = log ? 1.0 / 64 : 0.0;
  axes.y_max = log ? 8.0 : 2.0;
  // 0.8 lies inside both ranges, so the mark appears in both variants. Marks and labels are paired
  // by index.
  axes.x_marks = {0.8};
  axes.x_mark_labels = {"KNEE 0.8"};
  return axes;
}

// The x axis keeps the default linear range 0 to 1. The y axis spans 2^-10 to 2^6, 16 powers of
// two, which Ticks thins to every second one.
PlotAxes TransferCurveAxes() {
  PlotAxes axes;
  axes.title = "TRANSFER CURVES OF THE PROFILES USED";
  axes.x_label = "CODE VALUE";
  axes.y_label = "LINEAR LIGHT (REFERENCE WHITE 1, LOG2 AXIS)";
  axes.log_y = true;
  axes.y_min = 1.0 / 1024;
  axes.y_max = 64.0;
  // Codes are plotted as fractions of the largest 10-bit code, so this mark stands at about 0.67.
  axes.x_marks = {685.0 / 1023.0};
  axes.x_mark_labels = {"CODE 685"};
  return axes;
}

// Commit comes last, after all the text is written. A FileWriteError becomes the Error that
// callers of this code catch; exceptions of other types pass through.
void WriteTextAtomic(const std::filesystem::path& path, const std::string& text) {
  try {
    corvane::AtomicOutput output(path);
    output.Write(text);
    output.Commit();
  } catch (const corvane::FileWriteError& error) {
    throw Error(error.what());
  }
}

}  // namespace tintwell::studio
