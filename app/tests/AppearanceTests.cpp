#include "AppTestEnvironment.h"

#include "Support/Appearance.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/DesktopPortal.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"

#include <QApplication>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QStyle>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

QColor rgba(int red, int green, int blue, double alpha = 1) {
    QColor color(red, green, blue);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Every token's light and dark value, written out from the design's table of colours.
TEST(ColorTokens, EveryTokenHasItsLightAndDarkValue) {
    const SystemColors& light = systemColors(false);
    const SystemColors& dark = systemColors(true);
    const struct {
        ColorToken token;
        QColor light;
        QColor dark;
    } cases[] = {
        {ColorToken::mereViolet, rgba(0x6D, 0x5B, 0xD0), rgba(0x8B, 0x7B, 0xE8)},
        {ColorToken::mereVioletFill, rgba(109, 91, 208), rgba(109, 91, 208)},
        {ColorToken::bubbleIMessage, rgba(0x0A, 0x70, 0xDC), rgba(0x0A, 0x6C, 0xE0)},
        {ColorToken::bubbleIMessageText, rgba(255, 255, 255), rgba(255, 255, 255)},
        {ColorToken::bubbleSMS, rgba(0x34, 0xC7, 0x59), rgba(0x30, 0xD1, 0x58)},
        {ColorToken::bubbleSMSText, rgba(0, 0, 0), rgba(0, 0, 0)},
        {ColorToken::bubbleReceived, rgba(0xE9, 0xE9, 0xEB), rgba(0x3B, 0x3B, 0x3D)},
        {ColorToken::bubbleReceivedText, light.label, dark.label},
        {ColorToken::bubbleRetractedText, rgba(94, 94, 99), dark.secondaryLabel},
        {ColorToken::tapbackOwnGlyph, rgba(255, 255, 255), rgba(255, 255, 255)},
        {ColorToken::tapbackOtherFill, rgba(0xE9, 0xE9, 0xEB), rgba(0x3B, 0x3B, 0x3D)},
        {ColorToken::tapbackOtherGlyph, rgba(94, 94, 99), dark.secondaryLabel},
        {ColorToken::verifiedTint, rgba(0x2F, 0xA4, 0x63), rgba(0x3D, 0xBD, 0x74)},
        {ColorToken::warningTint, rgba(0xB0, 0x7D, 0x00), rgba(0xFA, 0xC0, 0x2E)},
        {ColorToken::errorTint, rgba(230, 74, 61), rgba(230, 74, 61)},
        {ColorToken::pendingTint, light.secondaryLabel, dark.secondaryLabel},
        {ColorToken::hoverTint, withAlpha(light.label, 0.06), withAlpha(dark.label, 0.06)},
        {ColorToken::badgeIdleTint, withAlpha(light.label, 0.08), withAlpha(dark.label, 0.08)},
        {ColorToken::searchHit, rgba(0xFF, 0xE0, 0x66, 0.55), rgba(0x8A, 0x6D, 0x00, 0.55)},
        {ColorToken::chromeOpaque, light.windowBackground, dark.windowBackground},
        {ColorToken::shadow, rgba(0, 0, 0, 0.25), rgba(0, 0, 0, 0.25)},
    };
    ASSERT_EQ(std::size(cases), kAllColorTokens.size());
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(tokenName(item.token)));
        EXPECT_EQ(tokenColor(item.token, false).name(QColor::HexArgb), item.light.name(QColor::HexArgb));
        EXPECT_EQ(tokenColor(item.token, true).name(QColor::HexArgb), item.dark.name(QColor::HexArgb));
        // A widget's palette decides which one it gets.
        EXPECT_EQ(tokenColor(item.token, applicationPalette(true)), tokenColor(item.token, true));
        EXPECT_EQ(tokenColor(item.token, applicationPalette(false)), tokenColor(item.token, false));
    }
}

TEST(ColorTokens, HighContrastPalettesGiveTheirAppearancesValues) {
    QPalette highContrastDark;
    highContrastDark.setColor(QPalette::Window, Qt::black);
    QPalette highContrastLight;
    highContrastLight.setColor(QPalette::Window, Qt::white);
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, highContrastDark), rgbColor(0x8B7BE8));
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, highContrastLight), rgbColor(0x6D5BD0));
}

TEST(AppearanceSetting, RawValuesAndLabels) {
    const std::vector<AppearanceSetting> expected{AppearanceSetting::system, AppearanceSetting::light,
                                                  AppearanceSetting::dark};
    EXPECT_EQ(allAppearanceSettings(), expected);
    const char* raws[] = {"system", "light", "dark"};
    const char* labels[] = {"System", "Light", "Dark"};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(rawValue(expected[index]), raws[index]);
        EXPECT_EQ(label(expected[index]), labels[index]);
        EXPECT_EQ(appearanceSettingFromRaw(raws[index]), expected[index]);
    }
    for (const char* other : {"Dark", "", "LIGHT", "system "}) EXPECT_EQ(appearanceSettingFromRaw(other), std::nullopt);
}

TEST(AppearanceSetting, ResolvesWithTheDesktopsPreference) {
    const DesktopPreferences prefersDark{.prefersDark = true};
    const DesktopPreferences prefersLight{.prefersDark = false};
    const DesktopPreferences noPreference{};
    const struct {
        std::optional<std::string_view> stored;
        bool darkDesktop, lightDesktop, silentDesktop;
    } cases[] = {
        {std::nullopt, true, false, false}, {"system", true, false, false}, {"light", false, false, false},
        {"dark", true, true, true},         {"Dark", true, false, false},   {"", true, false, false},
        {"purple", true, false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.stored.value_or("(none)")));
        EXPECT_EQ(resolvesToDark(item.stored, prefersDark), item.darkDesktop);
        EXPECT_EQ(resolvesToDark(item.stored, prefersLight), item.lightDesktop);
        EXPECT_EQ(resolvesToDark(item.stored, noPreference), item.silentDesktop);
    }
}

TEST(CobaltmereChrome, FollowsTheSettingAndTheDesktopLive) {
    SettingsStore settings(std::filesystem::path{});
    FixedDesktopAppearance desktop;
    CobaltmereChrome chrome(settings, desktop);
    QSignalSpy spy(&chrome, &CobaltmereChrome::appearanceChanged);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x6D5BD0));

    desktop.setPreferences({.prefersDark = true});
    EXPECT_TRUE(chrome.isDark());
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x8B7BE8));

    settings.set(kAppearanceKey, "light");
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x6D5BD0));
    desktop.setPreferences({.prefersDark = true, .reduceMotion = true});  // no change of look
    settings.set(kAppearanceKey, "Dark");  // not a raw value: follows the desktop
    EXPECT_TRUE(chrome.isDark());
    EXPECT_EQ(spy.count(), 3);
    settings.set(kAppearanceKey, "light");
}

TEST(ChromeMaterial, ReducedTransparencyIsOpaque) {
    for (const bool dark : {false, true}) {
        const QPalette palette = applicationPalette(dark);
        for (const Material material : {Material::thin, Material::regular, Material::thick}) {
            EXPECT_EQ(adaptiveMaterialColor(palette, material, true), tokenColor(ColorToken::chromeOpaque, dark));
            EXPECT_LT(adaptiveMaterialColor(palette, material, false).alphaF(), 1.0f);
        }
    }
}

TEST(DesktopPortal, ReadsTheValuesAsThePortalSendsThem) {
    const auto wrapped = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(1u)), true);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(2u)), false);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(0u)), std::nullopt);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(wrapped(QVariant(1u))), true);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(wrapped(wrapped(QVariant(1u)))), true);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(QStringLiteral("1"))), std::nullopt);
    EXPECT_TRUE(PortalDesktopAppearance::reduceTransparencyFromContrast(wrapped(QVariant(1u))));
    EXPECT_FALSE(PortalDesktopAppearance::reduceTransparencyFromContrast(QVariant(0u)));
    EXPECT_TRUE(PortalDesktopAppearance::reduceMotionFromValue(QVariant(1u)));
    EXPECT_FALSE(PortalDesktopAppearance::reduceMotionFromValue(QVariant()));
}

TEST(DesktopPortal, WithoutASessionBusTheDefaultsApply) {
    // The test program has no session bus (see AppTestEnvironment).
    const auto appearance = PortalDesktopAppearance::connect();
    EXPECT_EQ(appearance->preferences(), DesktopPreferences{});
}

}  // namespace
}  // namespace cobaltmere::app
