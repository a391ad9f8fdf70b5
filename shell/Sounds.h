#pragma once
// The telephone plays its sounds by file name from the installation folder. The first run puts
// them there; this copies any that are missing from the folder the build made them in.
#include <QString>
#include <QStringList>

namespace hvn {

const QStringList& SoundFileNames();
// Where the program's own sounds are: $HVN_SOUNDS_DIR, else the folder the build generated them
// in, else "sounds" beside the executable.
QString SoundsSourceDir();
// Copies each missing sound into `folder`; returns how many are there afterwards.
int EnsureSounds(const QString& folder);

}  // namespace hvn
