// A plug-in that needs a DLL of its own (probe_dependency.cpp): it loads only where
// the host looks for a plug-in's imports beside the plug-in.
extern "C" __declspec(dllimport) int QvrProbeDependency();

extern "C" __declspec(dllexport) void QVRLibInit() {
    QvrProbeDependency();
}
