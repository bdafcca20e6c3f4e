/*
 * Shows the properties of one key as a two-column table of captions and values, with a refresh
 * action that has the key list rebuilt. Fill turns the key's record and its user PIN state into
 * rows, passing each through AddRow, while DisplayName picks the name for a key whose label may be
 * blank. Rows are only ever appended, so Clear has to come before a Fill that is to replace what
 * the table shows.
 */
#include "KeyInfoPage.h"

#include "Mainfrm.h"
#include "ResStrs.h"
#include "TokenRecords.h"
#include "UiText.h"
#include "ui_KeyInfoPage.h"

#include <QAction>
#include <QHeaderView>

namespace usbkey {

namespace {
// A reported 258 gives "1.2", since 258 = 1 * 256 + 2; the minor part isn't padded, so 266 gives
// "1.10".
QString VersionText(int32_t version) {
    // Signed division and remainder, as the key reports major * 256 + minor.
    return QStringLiteral("%1.%2").arg(version / 256).arg(version % 256);
}
} // namespace

KeyInfoPage::KeyInfoPage(TMainForm& main)
    : TPage(main), AcFindKeyRefresh(MakeAction("AcFindKeyRefresh", "RPC_Btn")),
      m_ui(std::make_unique<Ui::KeyInfoPage>()) {
    m_ui->setupUi(this);
    m_ui->lv->setColumnWidth(0, 150);
    m_ui->lv->setColumnWidth(1, 270);
    m_ui->lv->verticalHeader()->setDefaultSectionSize(m_ui->lv->fontMetrics().height() + 6);
    TMainForm::BindButton(m_ui->btnRefresh, AcFindKeyRefresh);
    connect(AcFindKeyRefresh, &QAction::triggered, this, [this] { m_keys.RebuildKeyList(); });
}

KeyInfoPage::~KeyInfoPage() = default;

void KeyInfoPage::ApplyLanguageTexts() {
    m_ui->lv->setHorizontalHeaderLabels(
        {ResStr(Res::Main_Form_ListView_Item1), ResStr(Res::Main_Form_ListView_ITem2)});
    AcFindKeyRefresh->setText(ResStr(Res::Main_Form_btn_Refresh));
}

// The label counts as blank when nothing is left after TrimControl, but otherwise it is returned
// untrimmed. A blank label falls back to the K_Blank_Key text, followed by the serial number in
// brackets, such as " (A1)", when there is one; this lets several unnamed keys be told apart.
QString KeyInfoPage::DisplayName(const TZ8Info& info) {
    const QString label = LabelText(info);
    if (!TrimControl(label).isEmpty()) {
        return label;
    }
    const QString serial = TrimControl(FixedFieldText(info.SerialNumber));
    return serial.isEmpty() ? ResStr(Res::K_Blank_Key)
                            : ResStr(Res::K_Blank_Key) + QStringLiteral(" (") + serial + u')';
}

void KeyInfoPage::Clear() {
    // Removes the rows and deletes their items; the column headers set by ApplyLanguageTexts stay.
    m_ui->lv->setRowCount(0);
}

void KeyInfoPage::AddRow(const QString& field, const QString& value) {
    const int row = m_ui->lv->rowCount();
    m_ui->lv->insertRow(row);
    // The table takes ownership of both items, so nothing here deletes them.
    m_ui->lv->setItem(row, 0, new QTableWidgetItem(field));
    m_ui->lv->setItem(row, 1, new QTableWidgetItem(value));
}

// The row order is the order of these calls. The PIN length bounds come from the key's record, but
// the try counts and the locked state come from userPin, so the caller must pass both for the same
// key.
void KeyInfoPage::Fill(const TZ8Info& info, const TPinState& userPin) {
    AddRow(ResStr(Res::K_Info_labelName), DisplayName(info));
    AddRow(ResStr(Res::K_Info_manufacture), FixedFieldText(info.Manufacturer));
    AddRow(ResStr(Res::K_Info_model), FixedFieldText(info.Model));
    AddRow(ResStr(Res::K_Info_Sn), FixedFieldText(info.SerialNumber));
    AddRow(ResStr(Res::K_Info_maxPinLen), QString::number(info.MaxPinLen));
    AddRow(ResStr(Res::K_Info_minPinLen), QString::number(info.MinPinLen));
    AddRow(ResStr(Res::Admin_label_TryCount), QString::number(userPin.MaxTries));
    AddRow(ResStr(Res::S_KeyTryTime), QString::number(userPin.RemainingTries));
    AddRow(ResStr(Res::S_Key_Dead_State),
           ResStr(userPin.Locked != 0 ? Res::S_Key_Dead_Yes : Res::S_Key_Dead_No));
    AddRow(ResStr(Res::K_Info_totalMemory), QString::number(info.TotalSpace));
    AddRow(ResStr(Res::K_Info_freeMemory), QString::number(info.FreeSpace));
    AddRow(ResStr(Res::K_Info_hardwareVer), VersionText(info.HardwareVersion));
    AddRow(ResStr(Res::K_Info_firmVer), VersionText(info.FirmwareVersion));
}

} // namespace usbkey
