#pragma once

#include <QString>

namespace cobaltmere::app {

// The display state of a screen that loads from the archive. Two states are equal when their
// kinds are and, for `failed`, their messages are: a screen redraws when only the message changes.
class ContentDisplayState {
public:
    enum class Kind { failed, loading, empty, content };

    // Loading failed; `message` says why, as a full sentence.
    static ContentDisplayState failed(QString message) { return ContentDisplayState(Kind::failed, std::move(message)); }
    static ContentDisplayState loading() { return ContentDisplayState(Kind::loading, {}); }
    static ContentDisplayState empty() { return ContentDisplayState(Kind::empty, {}); }
    static ContentDisplayState content() { return ContentDisplayState(Kind::content, {}); }

    Kind kind() const { return kind_; }
    // The failure's sentence; empty for the other kinds.
    const QString& message() const { return message_; }

    bool operator==(const ContentDisplayState&) const = default;

private:
    ContentDisplayState(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    QString message_;
};

}  // namespace cobaltmere::app
