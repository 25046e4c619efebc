// The extension module of the host library itself: the host's own class records
// (ObjectBase, ThreadBase, CQVRAcqThread) are entered into it while its static data are
// initialised, like those of any plug-in.
#pragma once

#include "RuntimeClass.h"

ExtensionModule& HostLibraryModule();
