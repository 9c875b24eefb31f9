#pragma once

#include <QDialog>

class QFrame;
class QKeyEvent;
class QLabel;
class QPushButton;

// The About box: the book's title beside the program's icon, a credit line and
// an invitation to the web site, with OK. Created once at start and reused for
// every showing; the About command of the main window fills in the title and
// the icon before it shows the box modally.
class TAboutBox : public QDialog
{
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

    void setVisible(bool visible) override;

    // The controls, built from AboutBox.ui and owned by the box.
    QFrame* Panel1 = nullptr;
    QLabel* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Copyright = nullptr;
    QLabel* Comments = nullptr;
    QPushButton* BitBtn1 = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool PlacedOnce = false;
};

// The one About box of the program; set by its constructor.
extern TAboutBox* AboutBox;
