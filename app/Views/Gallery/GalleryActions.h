#pragma once

#include "Archive/Export/AttachmentExport.h"
#include "Support/Toast.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// The texts and the launch-time choice of the Attachments screen's actions.
namespace GalleryActions {

// The folder chooser's message: "Choose a folder for the attachment." for one, else the count.
QString chooserMessage(std::size_t count);
// The outcome toast of an export into `folder`: success for 4 seconds when nothing failed,
// otherwise failure for 8 seconds naming the first failure and how many more. Motion files
// copied along with their photos are not counted.
Toast exportToast(const archive::AttachmentExport::Result& result, const std::filesystem::path& folder);
// The playback toast when a Live Photo's motion file cannot be had.
QString noMotionText(bool isLivePhoto);

// "-cobaltmere.gallerySelect <position>" of a probe launch, acted on at most once per process.
// Outside probe launches and under tests it gives nothing and stays unused.
std::optional<std::int64_t> consumeLaunchSelection(const std::vector<std::string>& arguments, bool isProbeLaunch,
                                                   bool isTesting);
// The flag consumeLaunchSelection keeps, reset by tests.
void resetLaunchSelectionForTesting();

}  // namespace GalleryActions

}  // namespace cobaltmere::app
