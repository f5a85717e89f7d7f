#pragma once

#include "Media/MediaProtocol.h"

#include <cstddef>
#include <string_view>

// The media helper's reading of a plain text file: its start, made UTF-8.
namespace cobaltmere::app::media {

// How many of a file's first bytes its text is read from, given its first four (or fewer): those
// that can make kMaximumTextBytes of UTF-8 in the encoding its byte-order mark names.
std::size_t textBytesToRead(std::string_view head);

// The reply to a text request for a file that begins with `start` (at most textBytesToRead() of
// its bytes) and goes on past them when `goesOn`. The file is UTF-16 or UTF-32 when it begins
// with that encoding's byte-order mark (which is not shown); UTF-8 when it is UTF-8 throughout,
// or but for a few stray bytes; otherwise in the encoding that makes the likeliest text of it
// (likeliestReading()), named in the reply's `encoding`, with another as likely in
// `otherEncoding`; else UTF-8 again, what does not decode shown as replacement characters. The
// text is the longest start of the file's that is at most kMaximumTextBytes of UTF-8 and ends
// before the character the bound falls in. A file whose text holds a NUL character, or whose
// reading holds no text (holdsNoText()), is not text: the reply is not ok and carries kNotText.
MediaReply textOfStart(std::string_view start, bool goesOn);

}  // namespace cobaltmere::app::media
