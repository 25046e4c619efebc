/*
 * Gives the thread object its class record and default operations: no message map, a start that
 * succeeds and a run that ends at once.
 */
#include "ThreadBase.h"

#include "HostModule.h"

namespace {

constexpr std::uint32_t kNoSchema = 0xFFFF;

const RuntimeClass* ThreadBaseBase() {
    return &ObjectBase::classObjectBase;
}

}  // namespace

const RuntimeClass ThreadBase::classThreadBase = {"ThreadBase", sizeof(ThreadBase), kNoSchema,
                                                  nullptr, &ThreadBaseBase};

const RuntimeClass* ThreadBase::GetRuntimeClass() const {
    return &classThreadBase;
}
ThreadBase::~ThreadBase() = default;
const void* ThreadBase::GetMessageMap() const {
    return nullptr;
}
bool ThreadBase::InitInstance() {
    return true;
}
int ThreadBase::Run() {
    // The call is virtual, so a derived class that overrides only ExitInstance still decides Run's
    // result.
    return ExitInstance();
}
int ThreadBase::ExitInstance() {
    return 0;
}

namespace {
const KnownClassEntry g_threadBaseEntry(HostLibraryModule(), &ThreadBase::classThreadBase);
}  // namespace
