/*
 * Checks finding class records by name, walking their base records, creating objects from them,
 * and how an extension module's records come and go. A KnownClassEntry ties a record to a module;
 * the module is then initialised, linked and at last terminated, which withdraws its records. The
 * name lookup is shared by all the tests in the process, so each test that enters "HostTestWidget"
 * has it withdrawn again by its end. A last test covers the separate module attach failure flag.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "host/AcqThread.h"
#include "host/RuntimeClass.h"
#include "host/ThreadBase.h"

namespace {

class Widget : public ObjectBase {
public:
    const RuntimeClass* GetRuntimeClass() const override;
    // Gives null when memory runs out, since the allocation does not throw. The caller owns the
    // object.
    static ObjectBase* Create() { return new (std::nothrow) Widget; }
    static const RuntimeClass* Base() { return &ObjectBase::classObjectBase; }
    static const RuntimeClass classWidget;
};

// The quoted name, not the C++ class name, is what lookups match. The last member leads to the
// ObjectBase record, the next step up in derivation.
const RuntimeClass Widget::classWidget = {"HostTestWidget", sizeof(Widget), 0x80000001u,
                                          &Widget::Create, &Widget::Base};
const RuntimeClass* Widget::GetRuntimeClass() const {
    return &classWidget;
}

// Has the signature of a creator, so it can stand in a record, but never returns.
ObjectBase* Throwing() {
    throw std::runtime_error("no");
}
const RuntimeClass kThrowingClass = {"HostTestThrowing", 1, 0, &Throwing, nullptr};
// A different record under Widget's name, so comparing addresses shows which of the two a lookup
// found.
const RuntimeClass kSameNameAsWidget = {"HostTestWidget", 1, 0, nullptr, nullptr};

TEST(KnownClasses, TheHostClassesAreKnownByName) {
    for (const char* name : {"ObjectBase", "ThreadBase", "CQVRAcqThread"}) {
        const RuntimeClass* cls = FindKnownClass(name);
        ASSERT_NE(cls, nullptr) << name;
        EXPECT_STREQ(cls->m_lpszClassName, name);
    }
    EXPECT_EQ(FindKnownClass("CQVRAcqThread"), &CQVRAcqThread::classCQVRAcqThread);
    EXPECT_EQ(FindKnownClass("NoSuchClass"), nullptr);
    EXPECT_EQ(CreateObjectByName("NoSuchClass"), nullptr);
}

TEST(KnownClasses, DerivationFollowsTheBaseRecords) {
    const RuntimeClass* acq = &CQVRAcqThread::classCQVRAcqThread;
    EXPECT_TRUE(acq->IsDerivedFrom(acq));
    EXPECT_TRUE(acq->IsDerivedFrom(&ThreadBase::classThreadBase));
    EXPECT_TRUE(acq->IsDerivedFrom(&ObjectBase::classObjectBase));
    EXPECT_FALSE(ThreadBase::classThreadBase.IsDerivedFrom(acq));
    // A null class is a valid question with the answer false.
    EXPECT_FALSE(acq->IsDerivedFrom(nullptr));

    CQVRAcqThread channel;
    EXPECT_EQ(channel.GetRuntimeClass(), acq);
    EXPECT_TRUE(channel.IsKindOf(&ThreadBase::classThreadBase));
    EXPECT_FALSE(channel.IsKindOf(&Widget::classWidget));
    EXPECT_EQ(acq->CreateObject(), nullptr);  // not creatable dynamically
}

TEST(KnownClasses, CreationFailuresGiveNull) {
    // The exception from Throwing must end inside CreateObject; the caller sees only null.
    EXPECT_EQ(kThrowingClass.CreateObject(), nullptr);
}

TEST(ExtensionModules, ClassesEnteredAtLoadAreFoundAndGoneAfterTerm) {
    ExtensionModule module;
    auto entry = std::make_unique<KnownClassEntry>(module, &Widget::classWidget);
    // The entry alone makes the class known, before the module is initialised.
    EXPECT_EQ(FindKnownClass("HostTestWidget"), &Widget::classWidget);
    // The second argument only has to be carried here, never followed: the later call passes null
    // and succeeds too.
    ASSERT_TRUE(InitExtensionModule(module, reinterpret_cast<void*>(0x10)));
    EXPECT_TRUE(module.initialized);
    LinkExtensionLibrary(module);
    EXPECT_TRUE(module.linked);

    std::unique_ptr<ObjectBase> made(CreateObjectByName("HostTestWidget"));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(&Widget::classWidget));

    // Terminating hides the records although the entry object is still alive, which is why
    // initialising again can bring them back.
    TermExtensionModule(module);
    EXPECT_FALSE(module.linked);
    EXPECT_FALSE(module.initialized);
    EXPECT_EQ(FindKnownClass("HostTestWidget"), nullptr);
    EXPECT_EQ(CreateObjectByName("HostTestWidget"), nullptr);

    // Initialised again without a reload, the module's records come back.
    ASSERT_TRUE(InitExtensionModule(module, nullptr));
    EXPECT_EQ(FindKnownClass("HostTestWidget"), &Widget::classWidget);
    TermExtensionModule(module);
}

TEST(ExtensionModules, AnEntryLeavingScopeTakesItsRecordOut) {
    ExtensionModule module;
    {
        // Declared after its module, so it is destroyed first and the module still exists when the
        // record is taken out.
        KnownClassEntry entry(module, &Widget::classWidget);
        EXPECT_NE(FindKnownClass("HostTestWidget"), nullptr);
    }
    EXPECT_EQ(FindKnownClass("HostTestWidget"), nullptr);
}

TEST(ExtensionModules, AModuleWhoseClassNameIsTakenCannotBeInitialised) {
    ExtensionModule first;
    KnownClassEntry firstEntry(first, &Widget::classWidget);
    ASSERT_TRUE(InitExtensionModule(first, nullptr));
    {
        ExtensionModule second;
        KnownClassEntry secondEntry(second, &kSameNameAsWidget);
        EXPECT_FALSE(InitExtensionModule(second, nullptr));
        EXPECT_FALSE(second.initialized);
        // The class known first keeps the name.
        EXPECT_EQ(FindKnownClass("HostTestWidget"), &Widget::classWidget);
    }
    // The second entry is gone by now. Its removal must take out its own record and not whichever
    // one holds the name.
    EXPECT_EQ(FindKnownClass("HostTestWidget"), &Widget::classWidget);
    TermExtensionModule(first);
}

TEST(ModuleAttachFailure, IsTakenOnce) {
    // Taking reads the flag and clears it, so this first check also needs that nothing earlier in
    // the process left a failure untaken.
    EXPECT_FALSE(TakeModuleAttachFailure());
    ReportModuleAttachFailed();
    EXPECT_TRUE(TakeModuleAttachFailure());
    EXPECT_FALSE(TakeModuleAttachFailure());
}

}  // namespace
