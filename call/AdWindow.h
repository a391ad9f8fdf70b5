#pragma once
// The start-up picture (dialog 152): one of six pictures, chosen at random, shown while the
// program starts.
#include <QWidget>

namespace hvn {

class AdWindow : public QWidget {
    Q_OBJECT
  public:
    explicit AdWindow(QWidget* parent = nullptr);
    int picture() const { return picture_; }
    // Shows the picture for `ms` without processing messages, then hides it.
    void ShowFor(int ms);

  private:
    int picture_ = 1;
};

}  // namespace hvn
