#pragma once

#include "Archive/Reader/ReaderModels.h"
#include "Enrichment/ContactSourceID.h"
#include "Enrichment/SuggestionReview.h"
#include "Names/FindNamesJob.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

// The words of the names screens: what a suggestion, a pass and a conversation's suggestions
// read as, in one place so the sheet, its rows, the find-names panel, the banner and the menu
// say the same. Every text is already worded for this desktop. Pure; GUI thread or any thread
// (ICU formatters are made per call).
namespace cobaltmere::app::NamesText {

enum class ConfidenceLevel { low, medium, high };

// Below 0.5 low, from 0.5 below 0.85 medium, from 0.85 high.
ConfidenceLevel level(double confidence);
// "Low", "Medium", "High".
QString levelWord(ConfidenceLevel level);
// The gauge symbol of a level.
QString levelSymbol(ConfidenceLevel level);
// The confidence as a whole percentage in the current ICU locale ("92%").
QString percent(double confidence);
// The badge's text: the level word, a space and the percentage ("High 92%").
QString badgeText(double confidence);

// A count with the current ICU locale's digit grouping ("1,204").
QString grouped(std::int64_t count);

// The symbol drawn for a place; "questionmark" for a source word that names none.
QString sourceSymbol(enrichment::ContactSourceID source);
QString sourceSymbol(std::string_view sourceWord);
// The place's name as shown here.
QString sourceLabel(enrichment::ContactSourceID source);
// The chip's help: the label and whether the place is read here or looked up outside. The
// language model is judged by where the group's own suggestions from it were looked up, the host
// their evidence keeps (LLMSource::hostOfEvidence), whatever the settings say now: "Language
// model. Looked up on this computer." when every one was asked on this computer, "… Looked up
// outside this computer." when one was asked at an address outside it, and "… Looked up at an
// address that may be outside this computer." for a host name the program cannot place or an
// evidence sentence without a host.
QString sourceHelp(enrichment::ContactSourceID source, const enrichment::NameSuggestionGroup& group);

// The conflict line's list: each other name (as otherNames writes it) with the places that
// suggested exactly that written form, "Bo (Message text, Language model)", joined by "; ".
QString conflictList(const enrichment::NameSuggestionGroup& group);
// "Also suggested: <list>. Check which is right before accepting."
QString conflictLine(const enrichment::NameSuggestionGroup& group);
// The row's spoken summary: name and address, level, places, exact match, other names.
QString accessibilitySummary(const enrichment::NameSuggestionGroup& group);
// The address as every names screen shows it ("(415) 555-0101").
QString displayAddress(std::string_view address);

// The sheet's subtitle for `count` groups.
QString sheetSubtitle(std::int64_t count);
// The bulk bar's sentence for `count` exact matches.
QString bulkText(std::int64_t count);
// The outcome of rejecting a group: "<name> will not be suggested for <address> again".
QString rejectedMessage(const enrichment::NameSuggestionGroup& group);
// The outcome of accepting all exact matches; none for 0.
std::optional<QString> acceptedAllMessage(std::int64_t count);

// The running face's headline: "Reading the archive" before the first place, "Stopping" once
// asked to stop, else "Looking in <place> (<n> of <count>)".
QString runningHeadline(const std::optional<FindNamesJob::Progress>& progress, bool cancelling);
// The progress bar's spoken value, "3 of 7"; none without a progress.
std::optional<QString> progressValue(const std::optional<FindNamesJob::Progress>& progress);
// The running face's note, the first that applies: the stall note, the Microsoft 365 note,
// the language-model note; none otherwise.
enum class RunningNoteKind { stall, microsoft365, languageModel };
struct RunningNote {
    RunningNoteKind kind;
    QString text;
};
std::optional<RunningNote> runningNote(const std::optional<std::string>& stallNote,
                                       const std::optional<FindNamesJob::Progress>& progress);
// The start face's line for a language model on this computer at `host`: the messages it is
// sent stay here.
QString modelOnThisComputer(const std::string& host, int maxLines);
// "No new suggestions.", "1 new suggestion.", "Stopped early. 1,204 new suggestions from the
// places read."
QString resultHeadline(const FindNamesJob::Summary& summary);
// "Looked for 3 numbers and addresses with no name. Skipped 1 short code …"
QString resultDetail(const FindNamesJob::Summary& summary);

// The banner's headline for the first of `count` suggested participants.
QString bannerHeadline(bool isGroupConversation, const archive::Participant& person,
                       const enrichment::NameSuggestionGroup& group, std::int64_t count);
// "From <places>, <level> confidence[. Also suggested: <names>]."
QString bannerDetail(const enrichment::NameSuggestionGroup& group);
// The conversation menu's submenu title: "Suggested Name: <name> (<first place>)".
QString menuTitle(const enrichment::NameSuggestionGroup& group);

}  // namespace cobaltmere::app::NamesText
