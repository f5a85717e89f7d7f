#pragma once

#include "Importer/ImportEvent.h"
#include "Importer/ImportStage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cobaltmere::app {

// What the screens show of the run in flight. A plain value, equal field by field.
struct ImportProgress {
    // The backup's device name, "iPhone" when it has none.
    std::string deviceName;
    importer::ImportStage stage = importer::ImportStage::discover;
    // Within `stage`, as last shown (0 … 1).
    double stageFraction = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesExpected = 0;
    bool isEncrypted = false;
    // The owner asked to cancel: "Stopping after the current batch".
    bool isCancelling = false;
    // The archive's row of this run, once the run has recorded it.
    std::optional<std::int64_t> runID;

    // A new run's progress: discover, nothing done.
    static ImportProgress starting(std::string deviceName, bool isEncrypted);

    // Applies one event; answers whether anything visible changed. A stage event within 0.01
    // of the shown fraction of the same stage (and below 1) and a bytes event within 0.5 % of
    // the expected total (and not complete) are dropped; started and finished change nothing.
    // A bytes event during the attachments stage also moves the stage's fraction.
    bool apply(const importer::ImportEvent& event);

    // The fraction of the whole run: the weights of the stages before `stage`, plus the weight
    // of `stage` times its fraction (clamped to 0 … 1); never above 1.
    double overall() const;
    // One phrase per stage ("Archiving messages"); the attachments stage names the bytes.
    std::string stageText() const;

    friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

// A stored word as people read it: every "_" becomes a space and the first character is
// upper-cased (Unicode mapping, no locale): "wrong_password" gives "Wrong password".
std::string readableWord(const std::string& word);

}  // namespace cobaltmere::app
