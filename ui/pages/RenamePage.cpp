/*
 * Renames the current key from a text field. The action is enabled while the field holds any text;
 * running it refuses a locked user PIN, then a name too long, then writes the label to the token.
 * Only once the token accepts it do the cached key record and the tree's row change, so a refusal
 * leaves both as they were.
 */
#include "RenamePage.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_RenamePage.h"

#include <QAction>
#include <QTreeWidget>
#include <cstring>

namespace usbkey {

RenamePage::RenamePage(TMainForm& main)
    : TPage(main), AcSetKeyName(MakeAction("AcSetKeyName", "SetBase")),
      m_ui(std::make_unique<Ui::RenamePage>()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->btnSetKeyName, AcSetKeyName);
    connect(AcSetKeyName, &QAction::triggered, this, Reported(this, &RenamePage::AcSetKeyNameExecute));
    m_main.RegisterActionUpdate(this, [this] { AcSetKeyNameUpdate(); });
}

RenamePage::~RenamePage() = default;

void RenamePage::ApplyLanguageTexts() {
    m_ui->Label8->setText(WithColon(ResStr(Res::KeyName_Form_Lable)));
    AcSetKeyName->setText(ResStr(Res::C_btn_Set));
}

void RenamePage::SetKeyName(const QString& label) {
    m_ui->edtKeyName->setText(TrimControl(label));
}

void RenamePage::AcSetKeyNameUpdate() {
    AcSetKeyName->setEnabled(!m_ui->edtKeyName->text().isEmpty());
}

void RenamePage::AcSetKeyNameExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    GetPinState(key, kPinTypeUser, m_keys.PinState);
    if (m_keys.PinState.Locked == 1) {
        ShowInfo(&m_main, ResStr(Res::K_Dead));
        return;
    }

    const QString name = TrimControl(m_ui->edtKeyName->text());
    // The limit counts UTF-8 bytes, not characters: eleven characters of three bytes each make 33,
    // over the 31 allowed.
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() > kMaxLabelBytes) {
        m_ui->edtKeyName->setFocus();
        ShowInfo(&m_main, ResStr(Res::K_Len_Error));
        return;
    }

    if (SetKeyLabel(key, name) != 0) {
        ShowInfo(&m_main, ResStr(Res::K_Set_No));
        return;
    }

    // Show the new name at once, without a new discovery.
    auto& label = m_keys.KeyInfos[key].Label;
    // Cleared first so that no tail of a longer old name survives: Office over Accounting would
    // otherwise read Officeting.
    std::memset(label.data(), 0, 64);
    std::memcpy(label.data(), utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (QTreeWidgetItem* root = m_main.tv()->topLevelItem(0)) {
        // The row is found by key index, so the root's children must stay in key order.
        if (QTreeWidgetItem* node = root->child(key)) {
            node->setText(0, name);
        }
    }
}

} // namespace usbkey
