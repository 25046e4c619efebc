// Run-time class records, the list of known classes and extension modules: what the class
// library gives its objects for identity, lookup by class name and dynamic creation.
#pragma once

#include <cstdint>
#include <vector>

#include "QvrBaseApi.h"
#include "Text.h"

class ObjectBase;
struct RuntimeClass;

using CreateObjectFn = ObjectBase* (*)();
using GetBaseClassFn = const RuntimeClass* (*)();

// Schema flag of a record whose objects are versionable.
constexpr std::uint32_t kVersionableSchema = 0x80000000u;

struct QVRBASE_API RuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
    std::uint32_t m_wSchema;
    CreateObjectFn m_pfnCreateObject;  // null: not creatable dynamically
    GetBaseClassFn m_pfnGetBaseClass;  // null: no base record

    const RuntimeClass* GetBaseClass() const {
        return m_pfnGetBaseClass ? m_pfnGetBaseClass() : nullptr;
    }
    bool IsDerivedFrom(const RuntimeClass* base) const;
    // Null when the record has no creation function or no object could be had.
    ObjectBase* CreateObject() const;
};

// The root of the class library's objects. The slot order of its virtual operations is the
// class library's: run-time class, destructor, serialisation hook, two diagnostic hooks.
class QVRBASE_API ObjectBase {
public:
    virtual const RuntimeClass* GetRuntimeClass() const;
    virtual ~ObjectBase();
    virtual void Serialize(void* archive);
    virtual void AssertValid() const;
    virtual void Dump(void* context) const;

    bool IsKindOf(const RuntimeClass* cls) const;
    static const RuntimeClass classObjectBase;
};

// The process-wide list of known classes.
QVRBASE_API void AddKnownClass(const RuntimeClass* cls);
QVRBASE_API void RemoveKnownClass(const RuntimeClass* cls);
// Null when no known class has that name.
QVRBASE_API const RuntimeClass* FindKnownClass(const Text& name);
QVRBASE_API ObjectBase* CreateObjectByName(const Text& name);

// One extension module (a loaded plug-in library): the class records its static data entered,
// and the library record that links it into the chain of extension libraries.
struct QVRBASE_API ExtensionModule {
    std::vector<const RuntimeClass*> classes;
    void* moduleHandle = nullptr;
    bool initialized = false;
    bool linked = false;
};

// Enters a class record while the module's static data are initialised. Defined at namespace
// scope in the module, one object per record.
class QVRBASE_API KnownClassEntry {
public:
    KnownClassEntry(ExtensionModule& module, const RuntimeClass* cls);
    ~KnownClassEntry();

private:
    ExtensionModule& m_module;
    const RuntimeClass* m_cls;
};

// Initialises the module as an extension module: returns false when it cannot be
// (for instance a class name that another loaded module already uses).
QVRBASE_API bool InitExtensionModule(ExtensionModule& module, void* moduleHandle);
// Creates the library record that links the module into the chain of extension libraries.
QVRBASE_API void LinkExtensionLibrary(ExtensionModule& module);
// Ends the module: disposes of its library record and takes its class records out of the
// list of known classes, so no lookup can reach the unloaded library afterwards.
QVRBASE_API void TermExtensionModule(ExtensionModule& module);
// The module handles of the libraries in the chain of extension libraries, in the order they
// were linked.
QVRBASE_API std::vector<void*> LinkedExtensionLibraries();
// Reason codes with which a library's entry point is called.
enum ModuleReason : int {
    kModuleProcessDetach = 0,
    kModuleProcessAttach = 1,
    kModuleThreadAttach = 2,
    kModuleThreadDetach = 3,
};

// An entry point that returns failure at attach records it here; the host's loader reads and
// clears it right after loading a library, and then unloads that library without calling
// into it (on Windows the loader itself would refuse the library).
QVRBASE_API void ReportModuleAttachFailed();
QVRBASE_API bool TakeModuleAttachFailure();
