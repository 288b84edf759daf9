#pragma once
// The picture of one night that kestrel-tool plot writes, drawn with Qt Charts off screen:
// power (SSP, SS0, piB), Gain with the artefact band and, with a hypnogram, the stages, in
// lanes stacked on one time axis. The lanes' plot areas share one left and one right edge,
// whole pixels, so that a time lies straight above the same time in every lane.
// A QApplication must exist while DrawNight runs.

#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/ResultsFile.h"

#include <string>
#include <vector>

#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

namespace kestrel::tool {

struct TNightPlotInput {
    const TResultsFile* Results = nullptr; // read, with at least one second
    // Analysis scale to the input's unit squared (TRecordingSignal::PowerFactor); 0 draws
    // the analysis scale without the piB line.
    double PhysicalFactor = 0;
    // With PhysicalFactor 0: why piB is left out, shown in the power lane's legend (none when
    // empty).
    std::string PiBNote;
    const std::vector<TSleepStage>* Stages = nullptr; // one per second analysed, or none
    int Width = 1600, Height = 900;                   // pixels
};

// How the picture was laid out, for a check by its tests.
struct TNightPlotLayout {
    std::vector<QRectF> PlotAreas;    // per lane, top to bottom, in image pixels, as drawn
    std::vector<QRectF> NaturalAreas; // the same as Qt Charts laid them out on their own
    QString PowerAxisTitle;
    QStringList PowerLegend; // the power lane's legend entries
};

// The picture; layout (when given) is filled in.
QImage DrawNight(const TNightPlotInput& input, TNightPlotLayout* layout = nullptr);

} // namespace kestrel::tool
