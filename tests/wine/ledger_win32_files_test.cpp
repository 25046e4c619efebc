// The ledger's files on Windows, under Wine: the access list each file is given (read back;
// exactly on Windows, as far as Wine keeps it under Wine), the lock of a second store on the same
// file, and a damaged or foreign file refused with SQLite's reason and nothing changed.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ledger/LedgerDatabase.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIdMark.h"
#include "tests/support/LedgerOpened.h"

using namespace qvr::runner;

namespace {

// Gives the SID in its S-1-... form, or "?" when Windows cannot convert it, so a bad SID turns
// into an entry that matches nothing expected.
std::string SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return "?";
    }
    std::string out;
    for (const wchar_t* c = text; *c; ++c) {
        // Narrowing each character loses nothing, as a SID's text is plain ASCII.
        out += static_cast<char>(*c);
    }
    LocalFree(text);
    return out;
}

// The SID of the account this process runs under, which the tests expect as the files' third
// admitted account.
std::string OwnAccount() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call has no buffer and only reports the size needed; the second one fills a buffer
    // of that size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    // The SID lies inside buffer, so it is turned into text before buffer goes out of scope.
    return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// A file's DACL as read back: whether it is protected (nothing inherited), and each entry as
// "allow SID mask".
struct ReadBack {
    bool protectedDacl = false;
    std::set<std::string> entries;
};

// Reads the DACL into plain text, so that nothing in the result points into the descriptor. When
// the read fails, the test is marked failed and the result stays empty.
ReadBack AccessListOf(const std::string& path) {
    ReadBack out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS) {
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    // dacl is null when the file has no DACL at all; the loop then adds no entries.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            continue;
        }
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Any other kind of entry, such as a deny, is kept as a marker, so the comparison with
            // the admitted set fails instead of passing over it.
            out.entries.insert("not an allow entry");
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The mask is written in decimal: full access for SYSTEM reads "allow S-1-5-18 2032127".
        out.entries.insert("allow " + SidText(&allowed->SidStart) + " " +
                           std::to_string(allowed->Mask));
    }
    // dacl points into descriptor, so this one release comes after the last entry has been read.
    LocalFree(descriptor);
    return out;
}

// Wine's ntdll exports wine_get_version and the one of Windows does not.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class LedgerWin32FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep runs side by side apart. Ids are reused, so a directory
        // left by an earlier run is removed first.
        m_dir = std::filesystem::temp_directory_path() /
                ("qvr-ledger-" + std::to_string(GetCurrentProcessId()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        ASSERT_TRUE(std::filesystem::create_directories(m_dir));
        path = (m_dir / "ledger.db").u8string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(m_dir, ec);
    }

    // A complete command whose ref follows from rtu: Sample(4) has the ref "ref-4", which the
    // reopen test looks for.
    static StoredCommand Sample(int rtu) {
        StoredCommand c;
        c.origin = "broker";
        c.ref = "ref-" + std::to_string(rtu);
        c.rtu = rtu;
        c.channel = "direct";
        c.param = 3;
        c.phone = "55";
        c.attemptsAllowed = 5;
        c.acceptedAt = DateTime::FromSeconds(50);
        c.dueAt = DateTime::FromSeconds(100);
        return c;
    }

    std::filesystem::path m_dir;
    std::string path;
};

TEST_F(LedgerWin32FilesTest, EachFileAdmitsOnlySystemAdministratorsAndTheRunnersAccount) {
    std::string error;
    auto store = Opened(LedgerDatabase::Open(path), error);
    ASSERT_TRUE(store) << error;
    // The store stays open and has written a command, so that the log and shared-memory files
    // exist when their access lists are read.
    StoredCommand c = Sample(1);
    ASSERT_TRUE(store->Insert(c).done());
    const std::string all = std::to_string(FILE_ALL_ACCESS);
    const std::string own = "allow " + OwnAccount() + " " + all;
    // S-1-5-18 is the local SYSTEM account and S-1-5-32-544 the Administrators group.
    const std::set<std::string> admitted = {"allow S-1-5-18 " + all, "allow S-1-5-32-544 " + all,
                                            own};
    const LedgerFileNames files = LedgerFilesOf(path);
    for (const std::string& file : {files.db, files.ids, files.wal, files.shm}) {
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(file))) << file;
        const ReadBack acl = AccessListOf(file);
        if (UnderWine()) {
            // Wine keeps a file's access list as its Unix mode and reads it back from there:
            // the owner's and SYSTEM's entries, and Everyone's for any bit of "others".
            EXPECT_EQ(acl.entries.count(own), 1u) << file;
            for (const std::string& entry : acl.entries) {
                EXPECT_EQ(admitted.count(entry), 1u) << file << ": " << entry;
            }
        } else {
            EXPECT_TRUE(acl.protectedDacl) << file << ": inherits from its directory";
            EXPECT_EQ(acl.entries, admitted) << file;
        }
    }
}

TEST_F(LedgerWin32FilesTest, ASecondStoreOnTheFileIsRefusedWhileTheFirstHoldsIt) {
    std::string error;
    auto first = Opened(LedgerDatabase::Open(path), error);
    ASSERT_TRUE(first) << error;
    auto opened = LedgerIdMark::OpenToRead(LedgerFilesOf(path).ids);
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<LedgerIdMark> mark = std::move(opened).value();
    EXPECT_TRUE(mark->HeldByRunner());
    // A look while the runner holds it reads the slots: the lock is on a byte past them.
    const Result<LedgerIdState> state = mark->Read();
    EXPECT_TRUE(state) << state.error();
    EXPECT_TRUE(state && state->open);

    EXPECT_FALSE(Opened(LedgerDatabase::Open(path), error));
    // The whole message is compared, so a change of its wording has to be made here too.
    EXPECT_EQ(error, "ledger " + path + ": in use by another qvrhost (one runner per ledger file)");

    // Destroying the first store gives up the lock. The mark opened earlier sees that without
    // being reopened, and the next open succeeds.
    first.reset();
    EXPECT_FALSE(mark->HeldByRunner());
    auto second = Opened(LedgerDatabase::Open(path), error);
    EXPECT_TRUE(second) << error;
}

TEST_F(LedgerWin32FilesTest, ADamagedFileIsRefusedWithSqlitesReasonAndLeftAsItWas) {
    const std::string bytes(8192, 'x');
    // The temporary stream is closed at the end of this statement, so all the bytes are in the
    // file before the ledger opens it.
    std::ofstream(std::filesystem::u8path(path), std::ios::binary) << bytes;
    std::string error;
    EXPECT_FALSE(Opened(LedgerDatabase::Open(path), error));
    EXPECT_NE(error.find("ledger " + path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("file is not a database"), std::string::npos) << error;
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(LedgerWin32FilesTest, AFileWithTwoNamesIsRefused) {
    {
        std::string error;
        // The store is a temporary and closes at once, leaving a valid ledger behind. The second
        // name is then the only ground for the refusal.
        ASSERT_TRUE(Opened(LedgerDatabase::Open(path), error)) << error;
    }
    const std::string other = (m_dir / "other.db").u8string();
    ASSERT_TRUE(CreateHardLinkW(std::filesystem::u8path(other).wstring().c_str(),
                                std::filesystem::u8path(path).wstring().c_str(), nullptr));
    std::string error;
    EXPECT_FALSE(Opened(LedgerDatabase::Open(path), error));
    EXPECT_NE(error.find("the file has 2 names (hard links)"), std::string::npos) << error;
}

TEST_F(LedgerWin32FilesTest, WhatACommandBecameSurvivesAReopen) {
    std::string error;
    std::int64_t id = 0;
    {
        auto store = Opened(LedgerDatabase::Open(path), error);
        ASSERT_TRUE(store) << error;
        StoredCommand c = Sample(4);
        ASSERT_TRUE(store->Insert(c).done());
        // Insert fills in the id, which is kept outside the block to find the command after the
        // reopen.
        id = c.id;
        ASSERT_TRUE(store->Settle(id, "answered", DateTime::FromSeconds(1000), 1, 0).done());
    }
    // Closed cleanly: the log is folded into the file and removed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(LedgerFilesOf(path).wal)));
    auto store = Opened(LedgerDatabase::Open(path), error);
    ASSERT_TRUE(store) << error;
    const std::optional<StoredCommand> found = store->Find(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, StoredState::Settled);
    EXPECT_EQ(found->outcome, "answered");
    EXPECT_EQ(found->ref, "ref-4");
}

}  // namespace
