#pragma once
// CAboutDlg: the about box with the product record (name, version, rights, maker, address, web).
#include <QDialog>

namespace kestrel {

struct AboutRecord {
    const char* product;
    const char* version;
    const char* rights;
    const char* maker;
    const char* address;
    const char* web;
};
const AboutRecord& ProductRecord();

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace kestrel
