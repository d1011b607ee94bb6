#include "kestrel/core/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "kestrel/core/output_model.h"

namespace kestrel {
namespace {

// Builds a little-endian .mo image from (original, translation) pairs, sorted as msgfmt does.
std::string BuildMo(std::vector<std::pair<std::string, std::string>> entries) {
    std::sort(entries.begin(), entries.end());
    const uint32_t n = static_cast<uint32_t>(entries.size());
    const uint32_t orig_off = 28, trans_off = orig_off + 8 * n;
    uint32_t data_off = trans_off + 8 * n;
    std::string head(28, '\0'), otab, ttab, data;
    auto put = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<char*>(&v), 4); };
    std::string h;
    put(h, 0x950412de);
    put(h, 0);
    put(h, n);
    put(h, orig_off);
    put(h, trans_off);
    put(h, 0);
    put(h, 0);
    for (auto& [o, t] : entries) {
        put(otab, static_cast<uint32_t>(o.size()));
        put(otab, data_off + static_cast<uint32_t>(data.size()));
        data += o;
        data.push_back('\0');
    }
    for (auto& [o, t] : entries) {
        put(ttab, static_cast<uint32_t>(t.size()));
        put(ttab, data_off + static_cast<uint32_t>(data.size()));
        data += t;
        data.push_back('\0');
    }
    return h + otab + ttab + data;
}

class I18nTest : public ::testing::Test {
  protected:
    void TearDown() override { I18nUtils::Instance().Clear(); }
};

TEST_F(I18nTest, WithoutCatalogueEveryTextIsItsSource) {
    EXPECT_EQ(Tr("提示"), "提示");
    EXPECT_EQ(I18nUtils::Instance().Translate("Other", "x"), "x");
}

TEST_F(I18nTest, CatalogueTranslatesKnownTextsAndLeavesOthers) {
    Catalogue c;
    ASSERT_EQ(c.Parse(BuildMo({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                               {"提示", "Hint"},
                               {"编辑态", "Edit"},
                               {std::string("menu\x04") + "编辑态", "Edit mode"},
                               {std::string("文件\0文件们", 13), std::string("File\0Files", 10)}})),
              0);
    I18nUtils::Instance().SetCatalogue(kI18nContext, std::move(c));
    EXPECT_EQ(Tr("提示"), "Hint");
    EXPECT_EQ(Tr("编辑态"), "Edit");
    EXPECT_EQ(Tr("文件"), "File");
    EXPECT_EQ(Tr("运行态"), "运行态");
    EXPECT_EQ(Tr(""), "");  // the header entry is metadata, not a translation
}

TEST_F(I18nTest, ReadsACatalogueCompiledByMsgfmt) {
    const char* root = std::getenv("KESTREL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    Catalogue c;
    ASSERT_EQ(c.LoadFile(std::string(root) + "/fuzz/core/corpus/fuzz_mo_catalogue/seed.mo"), 0);
    ASSERT_NE(c.Find("提示"), nullptr);
    EXPECT_EQ(*c.Find("提示"), "Hint");
    EXPECT_EQ(c.Find("编辑态"), nullptr);  // only under its message context
    ASSERT_NE(c.Find("编辑态", "menu"), nullptr);
    EXPECT_EQ(*c.Find("编辑态", "menu"), "Edit");
}

TEST_F(I18nTest, DamagedCataloguesAreRefusedWithoutCrashing) {
    std::string good = BuildMo({{"a", "b"}});
    Catalogue c;
    EXPECT_EQ(c.Parse("short"), -1);
    EXPECT_EQ(c.Parse(std::string(28, 'x')), -1);
    // The final byte is the last string's terminator, which the format does not count.
    for (size_t cut = 0; cut + 1 < good.size(); ++cut) {
        Catalogue t;
        EXPECT_EQ(t.Parse(good.substr(0, cut)), -1) << cut;
    }
    std::string huge = good;
    const uint32_t n = 0x80000000u;
    std::memcpy(&huge[8], &n, 4);
    EXPECT_EQ(c.Parse(huge), -1);
    EXPECT_EQ(c.Size(), 0u);
}

TEST(ChooseLanguageTest, SettingFirstThenTheLocaleByPriority) {
    struct Case {
        std::string setting;
        LocaleEnv env;
        std::string language;
    };
    const Case cases[] = {
        {"en", {"zh_CN.UTF-8", "", ""}, "en"},  // the setting wins over any locale
        {"ru", {}, "ru"},
        {"", {}, ""},  // no locale at all: source texts
        {"", {"", "", "C"}, ""},
        {"", {"", "", "C.UTF-8"}, ""},
        {"", {"", "", "POSIX"}, ""},
        {"", {"", "", "zh_CN.UTF-8"}, ""},
        {"", {"", "", "zh_TW.Big5"}, ""},
        {"", {"", "", "zh"}, ""},
        {"", {"", "", "en_US.UTF-8"}, "en"},
        {"", {"", "", "de_DE@euro"}, "en"},
        {"", {"", "", "zhx_XX"}, "en"},  // only the language part "zh" counts
        // LC_ALL, then LC_MESSAGES, then LANG: the first one set decides.
        {"", {"en_GB", "zh_CN", "zh_CN"}, "en"},
        {"", {"", "zh_CN.GBK", "en_US"}, ""},
        {"", {"", "fr_FR", "C"}, "en"},
        {"", {"C", "en_US", "en_US"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseLanguage(c.setting, c.env), c.language)
            << "setting \"" << c.setting << "\" LC_ALL=" << c.env.lc_all
            << " LC_MESSAGES=" << c.env.lc_messages << " LANG=" << c.env.lang;
    }
}

TEST_F(I18nTest, LanguageChoiceLoadsTheCatalogueFromTheHomesPoFolder) {
    auto home =
        std::filesystem::temp_directory_path() / ("kestrel_i18n_" + std::to_string(getpid()));
    std::filesystem::create_directories(home / "po");
    std::ofstream(home / "po/Pennant_ru.mo", std::ios::binary) << BuildMo({{"提示", "Подсказка"}});
    const LocaleEnv english{"", "", "en_US.UTF-8"}, chinese{"", "", "zh_CN.UTF-8"};
    EXPECT_EQ(CatalogueFileFor("en"), "po/Pennant_en.mo");
    EXPECT_EQ(CatalogueFileFor("zh_Hant"), "po/Pennant_zh_Hant.mo");
    EXPECT_EQ(LoadLanguage(home, "", chinese), 1);
    EXPECT_EQ(Tr("提示"), "提示");
    EXPECT_EQ(LoadLanguage(home, "", english), -1);  // no English catalogue in this home
    EXPECT_EQ(LoadLanguage(home, "xx", english), -1);
    EXPECT_EQ(Tr("提示"), "提示");
    EXPECT_EQ(LoadLanguage(home, "ru", chinese), 0);
    EXPECT_EQ(Tr("提示"), "Подсказка");

    // A damaged file is passed over and leaves the texts as they were.
    I18nUtils::Instance().Clear();
    std::ofstream(home / "po/Pennant_en.mo", std::ios::binary) << "not a catalogue";
    EXPECT_EQ(LoadLanguage(home, "", english), -1);
    EXPECT_EQ(Tr("提示"), "提示");
    std::ofstream(home / "po/Pennant_en.mo", std::ios::binary) << BuildMo({{"提示", "Notice"}});
    EXPECT_EQ(LoadLanguage(home, "", english), 0);
    EXPECT_EQ(Tr("提示"), "Notice");
    std::filesystem::remove_all(home);
}

// The English catalogue as the build compiles it, read from where a gateway in the build tree
// looks (its home is <build>/bin).
TEST_F(I18nTest, BuiltEnglishCatalogueTranslatesTheProgramsTexts) {
    const char* build_home = std::getenv("KESTREL_BUILD_HOME");
    ASSERT_NE(build_home, nullptr);
    ASSERT_EQ(LoadLanguage(build_home, "en", LocaleEnv{}), 0);
    EXPECT_EQ(Tr("编辑态"), "Edit mode");
    EXPECT_EQ(Tr("点击YES 退出运行!\r\n点击NO 隐藏窗口在后台运行, 右下角托盘图标可显示窗口!"),
              "Click Yes to stop the gateway and exit.\r\nClick No to hide the window and keep "
              "running in the background; the tray icon at the bottom right shows the window "
              "again.");
    EXPECT_EQ(FormatText(Tr("操作剪切板失败error : %d").c_str(), 5),
              "Clipboard operation failed, error: 5");
    EXPECT_EQ(Tr("没有这个文本"), "没有这个文本");
    // The log's own category and source names and the interrogation lines follow the language
    // on stderr and in the window; a device's name stays as it is.
    EXPECT_EQ(PaneRowText(PaneRow{"运行", "T", "2", "系统", "x"}), "T [Run] 2 System: x\n");
    EXPECT_EQ(LogSourceText("联机消息"), "Online Messages");
    EXPECT_EQ(LogSourceText("Plant1"), "Plant1");
    EXPECT_EQ(FormatText(Tr("异步总召...%u").c_str(), 3u), "Asynchronous interrogation...3");
    EXPECT_EQ(FormatText(Tr("同步总召...%u").c_str(), 4u), "Synchronous interrogation...4");
}

}  // namespace
}  // namespace kestrel
