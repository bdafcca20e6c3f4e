#pragma once

// What the GUI tests share: a message sink that records every message box and answers
// questions, and a main window started against the scripted fake library.

#include "FakeTarnwick.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "UiDrivers.h"

#include <QAction>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace usbkey {

class RecordingMessages : public MessageSink {
public:
    RecordingMessages() { SetMessageSinkForTesting(this); }
    ~RecordingMessages() override { SetMessageSinkForTesting(nullptr); }

    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        shown.push_back(request);
        if (!answers.empty()) {
            const auto answer = answers.front();
            answers.pop_front();
            return answer;
        }
        return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }

    QStringList Texts() const {
        QStringList texts;
        for (const auto& m : shown) {
            texts << m.text;
        }
        return texts;
    }

    std::vector<MessageRequest> shown;
    std::deque<QMessageBox::StandardButton> answers;
};

// Runs `act` while a yes/no question is open, as the window's timers may run in the
// question's event loop (a key pulled out and the keys found again), then answers it.
class ActingDuringQuestion : public RecordingMessages {
public:
    explicit ActingDuringQuestion(std::function<void()> act) : m_act(std::move(act)) {}

    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        if (request.buttons.testFlag(QMessageBox::Yes) && m_act) {
            std::exchange(m_act, nullptr)();
        }
        return RecordingMessages::Show(request);
    }

private:
    std::function<void()> m_act;
};

// A main window shown against the fake: the keys the test plugged in are discovered at show.
inline std::unique_ptr<TMainForm> ShowMainForm() {
    auto form = std::make_unique<TMainForm>();
    form->show();
    return form;
}

inline QTreeWidgetItem* KeyListRoot(TMainForm& form) {
    return form.tv()->topLevelItem(0);
}

// The node at a path of positions from the roots, e.g. {0, 1, 3, 2}: unlock under key 1.
inline QTreeWidgetItem* Node(TMainForm& form, std::initializer_list<int> path) {
    QTreeWidgetItem* node = nullptr;
    for (const int pos : path) {
        node = node == nullptr ? form.tv()->topLevelItem(pos) : node->child(pos);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

inline void Select(TMainForm& form, std::initializer_list<int> path) {
    QTreeWidgetItem* node = Node(form, path);
    QVERIFY(node != nullptr);
    form.tv()->setCurrentItem(node);
}

template <typename T> T* Find(TMainForm& form, const char* name) {
    return form.findChild<T*>(QString::fromLatin1(name));
}

// The title and icon every information box of the main window carries.
inline bool IsNotice(const MessageRequest& m, TMainForm& form) {
    return m.title == ResStr(Res::P_MSGTitle) && m.icon == QMessageBox::Information &&
           m.buttons == QMessageBox::StandardButtons(QMessageBox::Ok) && m.owner == &form;
}

} // namespace usbkey
