// VexaSDK.dll loaded at run time, as the browser control binds it: VexaSDK_Init by
// ordinal 1, every other export by the name its build exports.
#include "VexaSDK.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the DLL's export table against a text list, then runs one handle through its life using
// only looked-up addresses. The list is parsed into an ordinal and two spellings of each name, and
// the pointer size decides which spelling is looked up. The fixture loads the library before each
// test and releases it afterwards, so addresses obtained in a test must not outlive it.
struct ExportLine {
    int ordinal;
    std::string decorated;
    std::string plain;
};

// Fields are separated by white space; empty lines and those starting with # are skipped. A file
// that cannot be opened gives an empty list, not an error.
std::vector<ExportLine> read_exports()
{
    std::ifstream file(VEXASDK_EXPORTS_TXT);
    std::vector<ExportLine> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        ExportLine entry;
        fields >> entry.ordinal >> entry.decorated >> entry.plain;
        lines.push_back(entry);
    }
    return lines;
}

class LoadedSdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = LoadLibraryA("VexaSDK.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
    }
    // Runs even when the load in SetUp failed, hence the null check.
    void TearDown() override
    {
        if (module != nullptr)
            FreeLibrary(module);
    }
    // Function is the full pointer type, calling convention included; nothing checks it against
    // the real export. A name that is not found gives null.
    template <typename Function>
    Function get(const char *name)
    {
        return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    }
    HMODULE module = nullptr;
};

TEST_F(LoadedSdk, EveryExportIsFoundByItsName)
{
    std::vector<ExportLine> exports = read_exports();
    // Without this count an unreadable list would let the loop below pass with nothing checked.
    ASSERT_EQ(exports.size(), 81u);
    for (const ExportLine &entry : exports) {
        const std::string &name = sizeof(void *) == 4 ? entry.decorated : entry.plain;
        EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal)), GetProcAddress(module, name.c_str()))
            << name << " is not at ordinal " << entry.ordinal;
    }
    EXPECT_EQ(get<void *>("VexaSDK_SetMute"), get<void *>("VexaSDK_SetAudioMute"));
}

TEST_F(LoadedSdk, InitByOrdinalOneMakesTheLibraryUsable)
{
    auto init = reinterpret_cast<void(VEXASDK_CALL *)(void)>(
        reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
    auto exit = get<void(VEXASDK_CALL *)(void)>("VexaSDK_Exit");
    auto create = get<SDK_HANDLE(VEXASDK_CALL *)(void)>("VexaSDK_New");
    auto remove = get<void(VEXASDK_CALL *)(SDK_HANDLE)>("VexaSDK_Delete");
    auto get_sdp = get<int(VEXASDK_CALL *)(SDK_HANDLE, char *)>("VexaSDK_GetSDP");
    // The pointers are called directly from here on, so a missing export has to stop the test
    // first.
    ASSERT_TRUE(init && exit && create && remove && get_sdp);
    EXPECT_EQ(create(), static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT));
    init();
    SDK_HANDLE handle = create();
    EXPECT_EQ(get_sdp(handle, nullptr), 0);
    remove(handle);
    // The library is still initialised here, so the deleted handle is what gets refused.
    EXPECT_EQ(get_sdp(handle, nullptr), SDK_ERR_INVALID_HANDLE);
    exit();
}

} // namespace
