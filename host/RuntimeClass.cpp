#include "RuntimeClass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "HostModule.h"

namespace {

// Schema word of a record whose objects are not serialised.
constexpr std::uint32_t kNoSchema = 0xFFFF;

// One library record of the chain. The module handle is kept beside the module, so that the
// chain can be listed without reaching into a module.
struct LinkedLibrary {
    ExtensionModule* module;
    void* moduleHandle;
};

struct KnownClassList {
    std::mutex mutex;
    std::vector<const RuntimeClass*> classes;  // in the order they were entered
    std::vector<LinkedLibrary> libraries;      // the chain of linked extension libraries
};

// Never destroyed: plug-ins unloaded during exit still take their records out.
KnownClassList& Known() {
    static KnownClassList* list = new KnownClassList;
    return *list;
}

bool Contains(const std::vector<const RuntimeClass*>& v, const RuntimeClass* cls) {
    return std::find(v.begin(), v.end(), cls) != v.end();
}

void EraseFrom(std::vector<const RuntimeClass*>& v, const RuntimeClass* cls) {
    v.erase(std::remove(v.begin(), v.end(), cls), v.end());
}

bool SameName(const RuntimeClass* cls, const char* name) {
    return cls->m_lpszClassName != nullptr && std::strcmp(cls->m_lpszClassName, name) == 0;
}

// Another record than cls, of a class with the same name, in the list (lock held).
bool NameTakenByOther(const KnownClassList& list, const RuntimeClass* cls) {
    if (cls->m_lpszClassName == nullptr) {
        return false;
    }
    return std::any_of(list.classes.begin(), list.classes.end(), [cls](const RuntimeClass* c) {
        return c != cls && SameName(c, cls->m_lpszClassName);
    });
}

std::atomic<bool> g_attachFailed{false};

}  // namespace

// ---- RuntimeClass ----

bool RuntimeClass::IsDerivedFrom(const RuntimeClass* base) const {
    if (base == nullptr) {
        return false;
    }
    for (const RuntimeClass* c = this; c != nullptr; c = c->GetBaseClass()) {
        if (c == base) {
            return true;
        }
    }
    return false;
}

ObjectBase* RuntimeClass::CreateObject() const {
    if (m_pfnCreateObject == nullptr) {
        return nullptr;
    }
    try {
        return m_pfnCreateObject();
    } catch (...) {
        return nullptr;
    }
}

// ---- ObjectBase ----

const RuntimeClass ObjectBase::classObjectBase = {"ObjectBase", sizeof(ObjectBase), kNoSchema,
                                                  nullptr, nullptr};

const RuntimeClass* ObjectBase::GetRuntimeClass() const {
    return &classObjectBase;
}
ObjectBase::~ObjectBase() = default;
void ObjectBase::Serialize(void*) {}
void ObjectBase::AssertValid() const {}
void ObjectBase::Dump(void*) const {}

bool ObjectBase::IsKindOf(const RuntimeClass* cls) const {
    const RuntimeClass* own = GetRuntimeClass();
    return own != nullptr && own->IsDerivedFrom(cls);
}

// ---- The list of known classes ----

void AddKnownClass(const RuntimeClass* cls) {
    if (cls == nullptr) {
        return;
    }
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!Contains(list.classes, cls)) {
        list.classes.push_back(cls);
    }
}

void RemoveKnownClass(const RuntimeClass* cls) {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    EraseFrom(list.classes, cls);
}

const RuntimeClass* FindKnownClass(const Text& name) {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The first entered wins, so a later module cannot shadow a class already known.
    for (const RuntimeClass* c : list.classes) {
        if (SameName(c, name.c_str())) {
            return c;
        }
    }
    return nullptr;
}

ObjectBase* CreateObjectByName(const Text& name) {
    const RuntimeClass* cls = FindKnownClass(name);
    return cls ? cls->CreateObject() : nullptr;
}

// ---- Extension modules ----

KnownClassEntry::KnownClassEntry(ExtensionModule& module, const RuntimeClass* cls)
    : m_module(module), m_cls(cls) {
    if (cls == nullptr) {
        return;
    }
    if (!Contains(m_module.classes, cls)) {
        m_module.classes.push_back(cls);
    }
    AddKnownClass(cls);
}

KnownClassEntry::~KnownClassEntry() {
    // The module may already have been ended (its records are then gone); removing an
    // absent record does nothing.
    RemoveKnownClass(m_cls);
}

bool InitExtensionModule(ExtensionModule& module, void* moduleHandle) {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const RuntimeClass* cls : module.classes) {
        if (NameTakenByOther(list, cls)) {
            return false;
        }
    }
    // A module ended and initialised again without being reloaded enters its records anew.
    for (const RuntimeClass* cls : module.classes) {
        if (!Contains(list.classes, cls)) {
            list.classes.push_back(cls);
        }
    }
    module.moduleHandle = moduleHandle;
    module.initialized = true;
    return true;
}

void LinkExtensionLibrary(ExtensionModule& module) {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    const bool linked =
        std::any_of(list.libraries.begin(), list.libraries.end(),
                    [&module](const LinkedLibrary& l) { return l.module == &module; });
    if (!linked) {
        list.libraries.push_back(LinkedLibrary{&module, module.moduleHandle});
    }
    module.linked = true;
}

void TermExtensionModule(ExtensionModule& module) {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.libraries.erase(
        std::remove_if(list.libraries.begin(), list.libraries.end(),
                       [&module](const LinkedLibrary& l) { return l.module == &module; }),
        list.libraries.end());
    for (const RuntimeClass* cls : module.classes) {
        EraseFrom(list.classes, cls);
    }
    module.linked = false;
    module.initialized = false;
    module.moduleHandle = nullptr;
}

std::vector<void*> LinkedExtensionLibraries() {
    KnownClassList& list = Known();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::vector<void*> handles;
    for (const LinkedLibrary& library : list.libraries) {
        handles.push_back(library.moduleHandle);
    }
    return handles;
}

void ReportModuleAttachFailed() {
    g_attachFailed.store(true);
}

bool TakeModuleAttachFailure() {
    return g_attachFailed.exchange(false);
}

// ---- The host's own module ----

ExtensionModule& HostLibraryModule() {
    static ExtensionModule* module = new ExtensionModule;
    return *module;
}

namespace {
const KnownClassEntry g_objectBaseEntry(HostLibraryModule(), &ObjectBase::classObjectBase);
}  // namespace
