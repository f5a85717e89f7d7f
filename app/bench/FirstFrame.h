// What the screens' first-frame benchmarks share: one frame drawn as the screen draws it, and
// their common baseline, the same rows as plain texts in a bare list.
#pragma once

#include <QImage>
#include <QListView>
#include <QPainter>
#include <QSize>
#include <QStringList>
#include <QStringListModel>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <memory>

namespace cobaltmere::bench {

// One frame of `widget`, drawn into `canvas`.
inline void paintFrame(QWidget& widget, QImage& canvas) {
    QPainter painter(&canvas);
    widget.render(&painter);
}

// The baseline: `texts` handed to a bare QStringListModel in a QListView of `size`, then one
// frame painted; only those two steps are timed.
inline void bareListFirstFrame(benchmark::State& state, const QStringList& texts, QSize size) {
    QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<QStringListModel>();
        auto view = std::make_unique<QListView>();
        view->setUniformItemSizes(true);
        view->setModel(model.get());
        view->resize(size);
        QStringList copy = texts;
        state.ResumeTiming();
        model->setStringList(std::move(copy));
        paintFrame(*view, canvas);
        state.PauseTiming();
        view.reset();
        model.reset();
        state.ResumeTiming();
    }
}

}  // namespace cobaltmere::bench
