#pragma once

#include <QWidget>

class QLabel;

namespace cobaltmere::app {

// What a pane shows while it has nothing to show: a symbol with a title, and one sentence
// below, centred in all the space it is given. The texts are shown exactly as passed; there
// are no buttons. GUI thread only.
class SectionPlaceholder final : public QWidget {
    Q_OBJECT
public:
    SectionPlaceholder(QString title, QString symbol, QString message, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    const QString& symbol() const { return symbol_; }
    const QString& message() const { return message_; }

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void paintSymbol();

    const QString title_;
    const QString symbol_;
    const QString message_;
    QLabel* symbolLabel_;
};

}  // namespace cobaltmere::app
