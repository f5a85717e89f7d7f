/*
 * Checks how the app settles on a light or dark look and whether its colours hold up in both. A
 * stored setting and the desktop's preference resolve to dark or light, the chrome installs the
 * matching application palette, and colour tokens then take their value from the palette they are
 * given. The tests cover each step apart, from decoding portal values to the final colours, and
 * one test runs the chain live. The small colour helpers feed the token table and the contrast
 * sums. The application's palette and style are shared by the whole process, so the test that
 * changes them sets the light look again at its end.
 */
#include "AppTestEnvironment.h"

#include "Support/Appearance.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/DesktopPortal.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Views/Transcript/BubbleShape.h"

#include <QApplication>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QStyle>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

// Takes channels from 0 to 255 but alpha from 0 to 1, and leaves out alpha for an opaque colour.
// rgba(0, 0, 0, 0.25) is thus black at a quarter strength.
QColor rgba(int red, int green, int blue, double alpha = 1) {
    QColor color(red, green, blue);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Replaces the colour's alpha and does not multiply it, so a label colour that is already
// translucent still ends at exactly the alpha asked for. The colour comes in by value, so the
// shared system colours stay as they are.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Every token's light and dark value, written out from the design's table of colours.
TEST(ColorTokens, EveryTokenHasItsLightAndDarkValue) {
    // Some rows below take their expected value from these system colours. For those tokens the
    // test pins the link to the system colour and not a number, so a changed label colour needs no
    // edit here.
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
        {ColorToken::verifiedText, rgba(0x1A, 0x6B, 0x3D), rgba(0x4F, 0xD3, 0x87)},
        {ColorToken::warningText, rgba(0x7A, 0x54, 0x00), rgba(0xFA, 0xC0, 0x2E)},
        {ColorToken::errorText, rgba(0xAD, 0x32, 0x26), rgba(0xFF, 0x7A, 0x6E)},
        {ColorToken::pendingTint, light.secondaryLabel, dark.secondaryLabel},
        {ColorToken::hoverTint, withAlpha(light.label, 0.06), withAlpha(dark.label, 0.06)},
        {ColorToken::badgeIdleTint, withAlpha(light.label, 0.08), withAlpha(dark.label, 0.08)},
        {ColorToken::searchHit, rgba(0xFF, 0xE0, 0x66, 0.55), rgba(0x8A, 0x6D, 0x00, 0.55)},
        {ColorToken::chromeOpaque, light.windowBackground, dark.windowBackground},
        {ColorToken::shadow, rgba(0, 0, 0, 0.25), rgba(0, 0, 0, 0.25)},
    };
    // A token added to kAllColorTokens without a row here changes the count and stops the test
    // before any colour is compared.
    ASSERT_EQ(std::size(cases), kAllColorTokens.size());
    for (const auto& item : cases) {
        // Puts the token's name into the failure message, as all rows share the same few
        // expectations.
        SCOPED_TRACE(std::string(tokenName(item.token)));
        // Compared as #AARRGGBB text, which rounds to 8 bits a channel and reads well in a
        // failure. An alpha of 0.55 shows as 8C, since 0.55 of 255 is about 140.
        EXPECT_EQ(tokenColor(item.token, false).name(QColor::HexArgb), item.light.name(QColor::HexArgb));
        EXPECT_EQ(tokenColor(item.token, true).name(QColor::HexArgb), item.dark.name(QColor::HexArgb));
        // A widget's palette decides which one it gets.
        EXPECT_EQ(tokenColor(item.token, applicationPalette(true)), tokenColor(item.token, true));
        EXPECT_EQ(tokenColor(item.token, applicationPalette(false)), tokenColor(item.token, false));
    }
}

// WCAG's relative luminance of an opaque colour.
double luminance(const QColor& color) {
    // Undoes the sRGB curve before the channels are weighted: near black it is a straight line,
    // above that a power. A channel of 0.5 becomes about 0.214, not 0.5.
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// `color` laid over the opaque `below`, as the screen shows it.
QColor over(const QColor& color, const QColor& below) {
    // Plain source-over mixing, and the result is opaque because fromRgbF defaults to full alpha.
    // Black at 0.06 over white gives 0.94 in each channel.
    const double alpha = color.alphaF();
    return QColor::fromRgbF(static_cast<float>(color.redF() * alpha + below.redF() * (1 - alpha)),
                            static_cast<float>(color.greenF() * alpha + below.greenF() * (1 - alpha)),
                            static_cast<float>(color.blueF() * alpha + below.blueF() * (1 - alpha)));
}

// The background must already be opaque. The text may be translucent, because it is laid over the
// background before it is measured.
double contrast(const QColor& text, const QColor& background) {
    const double first = luminance(over(text, background));
    const double second = luminance(background);
    // The lighter colour goes on top, so swapping two opaque colours gives the same ratio, from 1
    // for equal colours up to 21 for black on white (1.05 / 0.05). The added 0.05 also keeps the
    // divisor above zero.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// Every colour text is drawn in, on every background and tint it is drawn on, in both appearances:
// 4.5:1 at least (the texts are all below 18 points). Disabled controls are exempt, as WCAG
// has them; their text is not checked here.
TEST(Contrast, EveryTextColourIsReadableOnItsBackgroundInBothAppearances) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const SystemColors& colors = systemColors(dark);
        const QPalette palette = applicationPalette(dark);
        // Reads the Active group only, which leaves the Disabled group's colours out of the check.
        const auto role = [&](QPalette::ColorRole which) { return palette.color(QPalette::Active, which); };
        const auto token = [&](ColorToken which) { return tokenColor(which, dark); };
        // Hover and badge tints are translucent, so each is flattened onto the surface it sits on.
        // The same tint gives a different background on the sidebar than on the window, hence the
        // separate values.
        const QColor sidebarHover = over(token(ColorToken::hoverTint), colors.sidebarBackground);
        const QColor idleBadge = over(token(ColorToken::badgeIdleTint), colors.sidebarBackground);
        const QColor selectedBadge = over(colors.selectionBadge, colors.selection);
        const QColor windowHover = over(token(ColorToken::hoverTint), colors.windowBackground);
        // The false asks for the translucent material, the harder case: what lies below shows
        // through, so it is flattened over the window. With true it would be the plain opaque
        // chrome colour.
        const QColor toast = over(adaptiveMaterialColor(palette, Material::regular, false), colors.windowBackground);
        const BubbleStyle sent(BubbleStyle::Role::sentIMessage);
        const BubbleStyle sms(BubbleStyle::Role::sentSMS);
        const BubbleStyle received(BubbleStyle::Role::received);
        // Each row pairs a text colour with the opaque background it ends up on. A new row with a
        // translucent background has to wrap it in over(), as contrast() does that for the text
        // only.
        const struct {
            const char* name;
            QColor text;
            QColor background;
        } cases[] = {
            {"window text", role(QPalette::WindowText), role(QPalette::Window)},
            {"text in fields and lists", role(QPalette::Text), role(QPalette::Base)},
            {"text on alternate rows", role(QPalette::Text), role(QPalette::AlternateBase)},
            {"button text", role(QPalette::ButtonText), role(QPalette::Button)},
            {"tooltip text", role(QPalette::ToolTipText), role(QPalette::ToolTipBase)},
            {"selected text", role(QPalette::HighlightedText), role(QPalette::Highlight)},
            {"placeholder text in fields", role(QPalette::PlaceholderText), role(QPalette::Base)},
            {"links in fields", role(QPalette::Link), role(QPalette::Base)},
            {"links on the window", role(QPalette::Link), role(QPalette::Window)},
            {"visited links in fields", role(QPalette::LinkVisited), role(QPalette::Base)},
            {"visited links on the window", role(QPalette::LinkVisited), role(QPalette::Window)},
            {"label on the window", colors.label, colors.windowBackground},
            {"label on the sidebar", colors.label, colors.sidebarBackground},
            {"label on a hovered sidebar row", colors.label, sidebarHover},
            {"secondary text on the window (placeholder descriptions)", colors.secondaryLabel, colors.windowBackground},
            {"secondary text on a hovered window row", colors.secondaryLabel, windowHover},
            {"secondary text in fields and lists", colors.secondaryLabel, colors.controlBackground},
            {"secondary text on the sidebar (headers, status footer)", colors.secondaryLabel, colors.sidebarBackground},
            {"secondary text on the hovered status footer", colors.secondaryLabel, sidebarHover},
            {"a sidebar badge", colors.secondaryLabel, idleBadge},
            {"a selected sidebar row's badge", colors.selectedText, selectedBadge},
            {"a selected sidebar row", colors.selectedText, colors.selection},
            {"tertiary text in fields", colors.tertiaryLabel, colors.controlBackground},
            {"a toast", colors.label, toast},
            {"a sent iMessage", token(ColorToken::bubbleIMessageText), token(ColorToken::bubbleIMessage)},
            {"a sent SMS", token(ColorToken::bubbleSMSText), token(ColorToken::bubbleSMS)},
            {"a received message", token(ColorToken::bubbleReceivedText), token(ColorToken::bubbleReceived)},
            {"an unsent message's notice in a bubble", token(ColorToken::bubbleRetractedText),
             token(ColorToken::bubbleReceived)},
            {"an unsent message's notice on the transcript", token(ColorToken::bubbleRetractedText),
             colors.controlBackground},
            {"pending text", token(ColorToken::pendingTint), colors.sidebarBackground},
            {"a search hit in a received message", token(ColorToken::bubbleReceivedText),
             over(token(ColorToken::searchHit), token(ColorToken::bubbleReceived))},
            {"a search hit in a list", colors.label, over(token(ColorToken::searchHit), colors.controlBackground)},
            {"a search hit in a sent iMessage", sent.searchHitText(dark), over(token(ColorToken::searchHit), sent.fill(false, dark))},
            {"a search hit in a sent iMessage under increased contrast", sent.searchHitText(dark),
             over(token(ColorToken::searchHit), sent.fill(true, dark))},
            {"a search hit in a sent SMS", sms.searchHitText(dark), over(token(ColorToken::searchHit), sms.fill(false, dark))},
            {"a search hit in a received message's own colour", received.searchHitText(dark),
             over(token(ColorToken::searchHit), received.fill(false, dark))},
            {"a warning in a bubble", tintedTextColor(ColorToken::warningTint, dark), received.fill(false, dark)},
            {"a service pill in the transcript header", colors.secondaryLabel,
             over(token(ColorToken::badgeIdleTint), colors.controlBackground)},
            {"a search problem in the results list", tintedTextColor(ColorToken::warningTint, dark), colors.controlBackground},
        };
        // Builds a status pill's background: the tint at 12 percent over the control background.
        // Only the local copy's alpha changes.
        const auto onFaintFill = [&](ColorToken tint) {
            QColor fill = token(tint);
            fill.setAlphaF(0.12f);
            return over(fill, colors.controlBackground);
        };
        // The text here is the tint's tintedTextColor and not the tint itself. One text colour has
        // to pass on three backgrounds: its own faint fill, the window and the control background.
        for (const ColorToken tint : {ColorToken::verifiedTint, ColorToken::warningTint, ColorToken::errorTint}) {
            SCOPED_TRACE(std::string(tokenName(tint)) + ": a status pill, and a status word on the window and in lists");
            EXPECT_GE(contrast(tintedTextColor(tint, dark), onFaintFill(tint)), 4.5);
            EXPECT_GE(contrast(tintedTextColor(tint, dark), colors.windowBackground), 4.5);
            EXPECT_GE(contrast(tintedTextColor(tint, dark), colors.controlBackground), 4.5);
        }
        for (const auto& item : cases) {
            SCOPED_TRACE(item.name);
            // EXPECT lets the loop go on, so one run lists every failing pair. As an example,
            // black on the light SMS green 34C759 comes to about 9.5, while white on it would
            // reach only about 2.2. The text is printed with its alpha, since that affects the
            // ratio.
            EXPECT_GE(contrast(item.text, item.background), 4.5)
                << item.text.name(QColor::HexArgb).toStdString() << " on " << item.background.name().toStdString();
        }
    }
}

// These palettes were not made by applicationPalette and differ from each other in their Window
// colour alone. Choosing the right token value therefore has to work from that role, for pure
// black and pure white too.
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
    // Vector equality also pins the order of the settings.
    EXPECT_EQ(allAppearanceSettings(), expected);
    const char* raws[] = {"system", "light", "dark"};
    const char* labels[] = {"System", "Light", "Dark"};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(rawValue(expected[index]), raws[index]);
        EXPECT_EQ(label(expected[index]), labels[index]);
        EXPECT_EQ(appearanceSettingFromRaw(raws[index]), expected[index]);
    }
    // Matching is exact: another case, an empty string or a trailing space gives no setting
    // instead of the nearest one.
    for (const char* other : {"Dark", "", "LIGHT", "system "}) EXPECT_EQ(appearanceSettingFromRaw(other), std::nullopt);
}

TEST(AppearanceSetting, ResolvesWithTheDesktopsPreference) {
    // prefersDark has three states: dark, light, or left unset when the desktop states no
    // preference.
    const DesktopPreferences prefersDark{.prefersDark = true};
    const DesktopPreferences prefersLight{.prefersDark = false};
    const DesktopPreferences noPreference{};
    // Each row gives the expected result on a dark, a light and a silent desktop, in that order. A
    // missing or unknown value acts like "system", so "purple" is dark on a dark desktop only, and
    // a silent desktop counts as light. "light" and "dark" override the desktop.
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
    // The settings and the desktop are declared before the chrome, so they are destroyed after it.
    SettingsStore settings(std::filesystem::path{});
    FixedDesktopAppearance desktop;
    CobaltmereChrome chrome(settings, desktop);
    // Attached once the chrome is built, so the count below covers only the changes made in this
    // test.
    QSignalSpy spy(&chrome, &CobaltmereChrome::appearanceChanged);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x6D5BD0));

    // No event loop runs between a change and its check, so the new palette has to be in place by
    // the time the call returns. The same holds for the settings changes below.
    desktop.setPreferences({.prefersDark = true});
    EXPECT_TRUE(chrome.isDark());
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x8B7BE8));

    settings.set(kAppearanceKey, "light");
    EXPECT_EQ(tokenColor(ColorToken::mereViolet, QApplication::palette()), rgbColor(0x6D5BD0));
    // The stored "light" still wins over the dark desktop here, so only the motion preference
    // differs and no signal is expected.
    desktop.setPreferences({.prefersDark = true, .reduceMotion = true});  // no change of look
    settings.set(kAppearanceKey, "Dark");  // not a raw value: follows the desktop
    EXPECT_TRUE(chrome.isDark());
    // The three signals are the desktop turning dark, the setting "light", and the unknown value
    // that goes back to the dark desktop.
    EXPECT_EQ(spy.count(), 3);
    // The application palette outlives the chrome, so the light look is put back for whatever runs
    // later in the same process.
    settings.set(kAppearanceKey, "light");
}

TEST(ChromeMaterial, ReducedTransparencyIsOpaque) {
    for (const bool dark : {false, true}) {
        const QPalette palette = applicationPalette(dark);
        for (const Material material : {Material::thin, Material::regular, Material::thick}) {
            // With transparency reduced, thin, regular and thick all collapse into the same chrome
            // colour, so their differences show only when translucency is allowed.
            EXPECT_EQ(adaptiveMaterialColor(palette, material, true), tokenColor(ColorToken::chromeOpaque, dark));
            EXPECT_LT(adaptiveMaterialColor(palette, material, false).alphaF(), 1.0f);
        }
    }
}

TEST(DesktopPortal, ReadsTheValuesAsThePortalSendsThem) {
    // Wraps a value in a QDBusVariant, the form in which a variant arrives inside a D-Bus reply.
    // Calling it twice gives a variant within a variant.
    const auto wrapped = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    // 1 means dark, 2 means light and 0 means no preference. Zero has to stay apart from light, so
    // the result is an optional and not a plain bool.
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(1u)), true);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(2u)), false);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(0u)), std::nullopt);
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(wrapped(QVariant(1u))), true);
    // The decoder has to unwrap until it reaches the number, not just one level.
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(wrapped(wrapped(QVariant(1u)))), true);
    // The type counts as well as the value: a string "1" is not turned into a number.
    EXPECT_EQ(PortalDesktopAppearance::prefersDarkFromColorScheme(QVariant(QStringLiteral("1"))), std::nullopt);
    EXPECT_TRUE(PortalDesktopAppearance::reduceTransparencyFromContrast(wrapped(QVariant(1u))));
    EXPECT_FALSE(PortalDesktopAppearance::reduceTransparencyFromContrast(QVariant(0u)));
    EXPECT_TRUE(PortalDesktopAppearance::reduceMotionFromValue(QVariant(1u)));
    // An invalid QVariant, as when there is no value, reads as motion not reduced.
    EXPECT_FALSE(PortalDesktopAppearance::reduceMotionFromValue(QVariant()));
    // The sense is inverted, because this value says whether animations are on: false means motion
    // is reduced. It must be a real bool, so the number 0 gives no answer instead of passing for
    // false.
    EXPECT_EQ(PortalDesktopAppearance::reduceMotionFromAnimations(wrapped(QVariant(false))), true);
    EXPECT_EQ(PortalDesktopAppearance::reduceMotionFromAnimations(QVariant(true)), false);
    EXPECT_EQ(PortalDesktopAppearance::reduceMotionFromAnimations(QVariant(0u)), std::nullopt);
}

TEST(DesktopPortal, WithoutASessionBusTheDefaultsApply) {
    // The test program has no session bus (see AppTestEnvironment).
    const auto appearance = PortalDesktopAppearance::connect();
    // connect() has to return a usable object even when there is no bus to reach, since the result
    // is dereferenced without a check.
    EXPECT_EQ(appearance->preferences(), DesktopPreferences{});
}

}  // namespace
}  // namespace cobaltmere::app
