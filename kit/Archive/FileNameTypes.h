#pragma once

#include <optional>
#include <string_view>

// The type identifier of a file from the suffix of its name, where no stored copy can say what
// the file is (a companion file that was never archived). One fixed table of the suffixes the
// Messages application's attachments and their companions carry. Pure; any thread.
namespace cobaltmere::archive::FileNameTypes {

// The identifier for the text after the name's last "." (compared without ASCII case), e.g.
// "IMG_0001.MOV" gives "com.apple.quicktime-movie"; absent for a name without a suffix and for
// a suffix the table does not hold. Folders in the name are ignored.
std::optional<std::string_view> typeIdentifier(std::string_view fileName);

}  // namespace cobaltmere::archive::FileNameTypes
