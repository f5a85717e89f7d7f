/*
 * Builds the wording of the Names views, from badges and banners to the progress and result of a
 * pass. The functions keep no state and work from their arguments and the default ICU locale.
 * Small helpers feed the larger sentences: level and percent make the badge, sourceLabel names a
 * place, grouped writes a count, and BidiText isolates names and numbers so that their writing
 * direction does not disturb the sentence around them. Text put together from outside values
 * should go through the same helpers.
 */
#include "Views/Names/NamesText.h"

#include "Enrichment/Sources/LLMSource.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "Support/BidiText.h"
#include "Support/LinuxWording.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <QStringList>

#include <map>
#include <vector>

namespace cobaltmere::app::NamesText {

namespace {

using enrichment::ContactSourceID;

QString fromICU(const icu::UnicodeString& text) {
    // Both sides hold UTF-16 in 16-bit units, so the buffer can be read as QChar. The length is
    // passed because getBuffer does not promise a closing null, and the QString takes a copy, so
    // the ICU string may be a temporary.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// A string_view need not end in a null, hence the explicit size.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The label of a stored source word: the place's, or the word itself when it names none.
QString labelOfWord(const std::string& word) {
    if (const auto source = enrichment::contactSourceIDFromRawValue(word)) return sourceLabel(*source);
    // A word this build does not know is still shown, as it was stored.
    return QString::fromStdString(word);
}

QString sourceLabels(const enrichment::NameSuggestionGroup& group) {
    QStringList labels;
    for (const ContactSourceID source : group.sources()) labels << sourceLabel(source);
    return labels.join(QStringLiteral(", "));
}

QString otherNamesJoined(const enrichment::NameSuggestionGroup& group) {
    QStringList names;
    for (const std::string& name : group.otherNames()) names << BidiText::isolatedName(name);
    return names.join(QStringLiteral(", "));
}

}  // namespace

ConfidenceLevel level(double confidence) {
    // Both bounds are inclusive: 0.85 is high, 0.849 and 0.5 are medium, 0.499 is low. A NaN fails
    // both comparisons and ends as low.
    if (confidence >= 0.85) return ConfidenceLevel::high;
    if (confidence >= 0.5) return ConfidenceLevel::medium;
    return ConfidenceLevel::low;
}

QString levelWord(ConfidenceLevel level) {
    switch (level) {
    case ConfidenceLevel::low: return QStringLiteral("Low");
    case ConfidenceLevel::medium: return QStringLiteral("Medium");
    case ConfidenceLevel::high: return QStringLiteral("High");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new level is not handled.
    return {};
}

QString levelSymbol(ConfidenceLevel level) {
    switch (level) {
    case ConfidenceLevel::low: return QStringLiteral("gauge.with.dots.needle.33percent");
    case ConfidenceLevel::medium: return QStringLiteral("gauge.with.dots.needle.50percent");
    case ConfidenceLevel::high: return QStringLiteral("gauge.with.dots.needle.67percent");
    }
    return {};
}

QString percent(double confidence) {
    UErrorCode status = U_ZERO_ERROR;
    // The percent unit adds the sign but does not multiply, so the scale of 10² is needed: 0.85
    // becomes 85 and, in an English locale, "85%". Without it the integer precision would give
    // "1%".
    const auto formatted = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .unit(icu::NoUnit::percent())
                               .scale(icu::number::Scale::powerOfTen(2))
                               .precision(icu::number::Precision::integer())
                               .formatDouble(confidence, status)
                               .toString(status);
    // One check covers both calls, since ICU functions do nothing once the status holds a failure.
    // The fallback is plain digits with a sign, without the locale's form.
    if (U_FAILURE(status)) return QString::number(qRound(confidence * 100)) + QLatin1Char('%');
    return fromICU(formatted);
}

// The word is judged from the unrounded value, so 0.847 reads "Medium 85%" while 0.85 reads "High
// 85%".
QString badgeText(double confidence) { return levelWord(level(confidence)) + QLatin1Char(' ') + percent(confidence); }

QString grouped(std::int64_t count) {
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted =
        icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()).formatInt(count, status).toString(status);
    if (U_FAILURE(status)) return QString::number(count);
    return fromICU(formatted);
}

QString sourceSymbol(ContactSourceID source) {
    switch (source) {
    case ContactSourceID::addressBook: return QStringLiteral("iphone");
    case ContactSourceID::macContacts: return QStringLiteral("person.crop.circle");
    case ContactSourceID::m365Contacts: return QStringLiteral("building.2");
    case ContactSourceID::vCard: return QStringLiteral("person.crop.square");
    case ContactSourceID::m365Mail: return QStringLiteral("envelope");
    case ContactSourceID::messageText: return QStringLiteral("text.bubble");
    case ContactSourceID::llm: return QStringLiteral("cpu");
    }
    return QStringLiteral("questionmark");
}

QString sourceSymbol(std::string_view sourceWord) {
    if (const auto source = enrichment::contactSourceIDFromRawValue(sourceWord)) return sourceSymbol(*source);
    // The same symbol that the overload above gives for a value outside its cases.
    return QStringLiteral("questionmark");
}

// Labels meant for display should come from here, not straight from enrichment::label, so that
// they pass through linuxWording.
QString sourceLabel(ContactSourceID source) { return linuxWording(qt(enrichment::label(source))); }

QString sourceHelp(ContactSourceID source, const enrichment::NameSuggestionGroup& group) {
    const QString label = qt(enrichment::label(source));
    // The model can run here or elsewhere, so its answer depends on the group's records; for the
    // other sources the kind of source decides.
    if (!enrichment::usesNetwork(source)) return linuxWording(label + QStringLiteral(". Read on this Mac."));
    const QString outside = linuxWording(label + QStringLiteral(". Looked up outside this Mac."));
    if (source != ContactSourceID::llm) return outside;
    // Where each suggestion was looked up, from what was stored with it.
    bool here = false;
    bool unsure = false;
    for (const auto& record : group.supporting) {
        // Records are compared by their stored word, so a word that matches no known source is
        // passed over too.
        if (record.source != enrichment::rawValue(ContactSourceID::llm)) continue;
        const auto host = enrichment::LLMSource::hostOfEvidence(record.evidence);
        // A record whose evidence names no host counts as perhaps outside, never as local.
        switch (host ? enrichment::modelPlace(*host) : enrichment::ModelPlace::maybeOutside) {
        case enrichment::ModelPlace::thisComputer: here = true; break;
        case enrichment::ModelPlace::maybeOutside: unsure = true; break;
        case enrichment::ModelPlace::localNetwork:
        // One such record settles it for the whole group, whatever the others say; another machine
        // on the local network is also outside this one.
        case enrichment::ModelPlace::outside: return outside;
        }
    }
    // Claims this computer only if at least one record says so and none is in doubt. One local
    // record beside one without a host gives the weaker sentence, and so does a group with no
    // model record.
    if (here && !unsure) return label + QStringLiteral(". Looked up on this computer.");
    return label + QStringLiteral(". Looked up at an address that may be outside this computer.");
}

QString conflictList(const enrichment::NameSuggestionGroup& group) {
    // The places behind each written form, exactly as written; a form differing only in case
    // is another form and lends its places to none.
    std::map<std::string, QStringList> placesByForm;
    // The first record of a form creates its empty list; later ones add to it in the order of the
    // records.
    for (const auto& record : group.dissenting) placesByForm[record.displayName] << labelOfWord(record.source);
    QStringList entries;
    // The order shown is that of otherNames, not the map's sorted one. A form with two places
    // reads "Name (place, place)", and one without a record of exactly that spelling has nothing
    // between its brackets.
    for (const std::string& name : group.otherNames()) {
        const auto found = placesByForm.find(name);
        const QString places = found == placesByForm.end() ? QString() : found->second.join(QStringLiteral(", "));
        entries << BidiText::isolatedName(name) + QStringLiteral(" (") + places + QLatin1Char(')');
    }
    return entries.join(QStringLiteral("; "));
}

QString conflictLine(const enrichment::NameSuggestionGroup& group) {
    return QStringLiteral("Also suggested: ") + conflictList(group) +
           QStringLiteral(". Check which is right before accepting.");
}

QString displayAddress(std::string_view address) {
    return QString::fromStdString(messagesource::PhoneNumberFormatter::format(address));
}

QString accessibilitySummary(const enrichment::NameSuggestionGroup& group) {
    QStringList parts;
    // The parts are joined with commas into one spoken sentence, so none carries a full stop. The
    // last two appear only when they apply.
    parts << QStringLiteral("Suggested name ") + BidiText::isolatedName(group.name) + QStringLiteral(" for ") +
                 BidiText::isolatedNumber(displayAddress(group.address));
    parts << levelWord(level(group.confidence)) + QStringLiteral(" confidence");
    parts << QStringLiteral("from ") + sourceLabels(group);
    if (group.isExactAddressBookMatch) parts << QStringLiteral("exact match");
    // Names alone here, without the places that conflictList adds.
    if (group.isConflicted()) parts << QStringLiteral("also suggested: ") + otherNamesJoined(group);
    return parts.join(QStringLiteral(", "));
}

QString sheetSubtitle(std::int64_t count) {
    // Zero has a sentence of its own, because the closing remark about accepting would refer to
    // nothing.
    if (count == 0) return QStringLiteral("Suggested names for numbers and addresses that have none.");
    const QString first = count == 1 ? QStringLiteral("1 number has a suggested name.")
                                     : grouped(count) + QStringLiteral(" numbers have a suggested name.");
    return first + QStringLiteral(" None is used until you accept it.");
}

QString bulkText(std::int64_t count) {
    if (count == 1)
        return QStringLiteral("1 number is on one of your own contact cards, and nothing suggests a different name.");
    return grouped(count) +
           QStringLiteral(" numbers are on your own contact cards, and nothing suggests a different name.");
}

QString rejectedMessage(const enrichment::NameSuggestionGroup& group) {
    // Name and number are isolated separately, so a right-to-left name cannot pull the number or
    // the words between them out of order.
    return BidiText::isolatedName(group.name) + QStringLiteral(" will not be suggested for ") +
           BidiText::isolatedNumber(displayAddress(group.address)) + QStringLiteral(" again");
}

std::optional<QString> acceptedAllMessage(std::int64_t count) {
    // No value means there is nothing to announce; the sheet's model then says nothing.
    if (count <= 0) return std::nullopt;
    if (count == 1) return QStringLiteral("Named 1 number");
    return QStringLiteral("Named ") + grouped(count) + QStringLiteral(" numbers");
}

QString runningHeadline(const std::optional<FindNamesJob::Progress>& progress, bool cancelling) {
    // Tested before cancelling, so a stop asked for before the first place is reached still reads
    // "Reading the archive".
    if (!progress) return QStringLiteral("Reading the archive");
    if (cancelling) return QStringLiteral("Stopping");
    // Plain integers: a place's position is never grouped.
    return QStringLiteral("Looking in ") + sourceLabel(progress->source) + QStringLiteral(" (") +
           QString::number(progress->index + 1) + QStringLiteral(" of ") + QString::number(progress->count) +
           QLatin1Char(')');
}

std::optional<QString> progressValue(const std::optional<FindNamesJob::Progress>& progress) {
    // No value until the first place is reached, when there is no position to give.
    if (!progress) return std::nullopt;
    return QString::number(progress->index + 1) + QStringLiteral(" of ") + QString::number(progress->count);
}

std::optional<RunningNote> runningNote(const std::optional<std::string>& stallNote,
                                       const std::optional<FindNamesJob::Progress>& progress) {
    // A stall outranks the notes about a place, and it shows even before any progress has come.
    if (stallNote) return RunningNote{RunningNoteKind::stall, linuxWording(QString::fromStdString(*stallNote))};
    if (!progress) return std::nullopt;
    if (progress->source == ContactSourceID::m365Contacts || progress->source == ContactSourceID::m365Mail)
        return RunningNote{RunningNoteKind::microsoft365,
                           QStringLiteral("Asking Microsoft 365. This can take a few minutes for a large archive.")};
    if (progress->source == ContactSourceID::llm)
        return RunningNote{RunningNoteKind::languageModel,
                           QStringLiteral("Sending recent messages to the model you set up.")};
    return std::nullopt;
}

QString modelOnThisComputer(const std::string& host, int maxLines) {
    return QStringLiteral("The language model at ") + BidiText::isolatedNumber(QString::fromStdString(host)) +
           QStringLiteral(" is on this computer: up to the last ") + QString::number(maxLines) +
           QStringLiteral(" messages of each conversation looked up stay here.");
}

QString resultHeadline(const FindNamesJob::Summary& summary) {
    // Left without a full stop so that either ending fits: "1 new suggestion." or "Stopped early.
    // 1 new suggestion from the places read."
    const QString base = summary.added == 0   ? QStringLiteral("No new suggestions")
                         : summary.added == 1 ? QStringLiteral("1 new suggestion")
                                              : grouped(summary.added) + QStringLiteral(" new suggestions");
    if (summary.wasCancelled) return QStringLiteral("Stopped early. ") + base + QStringLiteral(" from the places read.");
    return base + QLatin1Char('.');
}

QString resultDetail(const FindNamesJob::Summary& summary) {
    // Skipped senders are taken as part of the unnamed ones: 120 unnamed with 20 skipped reads
    // "Looked for 100 numbers and addresses with no name. Skipped 20 short codes and company
    // senders."
    const std::int64_t looked = summary.unnamed - summary.skipped;
    QString text = looked == 1 ? QStringLiteral("Looked for 1 number or address with no name.")
                               : QStringLiteral("Looked for ") + grouped(looked) +
                                     QStringLiteral(" numbers and addresses with no name.");
    // A count of zero adds no sentence; the same holds for the applied names below.
    if (summary.skipped == 1)
        text += QStringLiteral(" Skipped 1 short code or company sender.");
    else if (summary.skipped > 1)
        text += QStringLiteral(" Skipped ") + grouped(summary.skipped) +
                QStringLiteral(" short codes and company senders.");
    if (summary.applied == 1)
        text += QStringLiteral(" Named 1 number from an exact address book match.");
    else if (summary.applied > 1)
        text += QStringLiteral(" Named ") + grouped(summary.applied) +
                QStringLiteral(" numbers from exact address book matches.");
    return text;
}

QString bannerHeadline(bool isGroupConversation, const archive::Participant& person,
                       const enrichment::NameSuggestionGroup& group, std::int64_t count) {
    const QString name = BidiText::isolatedName(group.name);
    // With several suggestions in a group conversation the banner gives the count and names
    // nobody. The person matters only for a single suggestion there, and outside a group
    // conversation both person and count are ignored.
    if (isGroupConversation && count > 1)
        return QString::number(count) + QStringLiteral(" people here have a suggested name");
    if (isGroupConversation)
        return QStringLiteral("Suggested name for ") + BidiText::isolatedName(person.displayName()) +
               QStringLiteral(": ") + name;
    return QStringLiteral("Suggested name: ") + name;
}

QString bannerDetail(const enrichment::NameSuggestionGroup& group) {
    QString text = QStringLiteral("From ") + sourceLabels(group) + QStringLiteral(", ") +
                   levelWord(level(group.confidence)).toLower() + QStringLiteral(" confidence");
    if (group.isConflicted()) text += QStringLiteral(". Also suggested: ") + otherNamesJoined(group);
    // The full stop is added last, so it closes the text with or without the other names.
    return text + QLatin1Char('.');
}

QString menuTitle(const enrichment::NameSuggestionGroup& group) {
    const auto sources = group.sources();
    return QStringLiteral("Suggested Name: ") + BidiText::isolatedName(group.name) + QStringLiteral(" (") +
           (sources.empty() ? QString() : sourceLabel(sources.front())) + QLatin1Char(')');
}

}  // namespace cobaltmere::app::NamesText
