// The DLL the import probe plug-in imports.
extern "C" __declspec(dllexport) int QvrProbeDependency() {
    return 1;
}
