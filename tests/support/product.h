#ifndef PRODUCT_H
#define PRODUCT_H

#include "ui/mainwindow.h"

// The product as main.cpp puts it together: the window watching the supervisor, which
// deploys the tools and starts its first check.
class Product : public MainWindow
{
public:
    explicit Product(EventLog *eventLog = nullptr)
        : MainWindow(eventLog)
    {
        watch(&supervisor);
        supervisor.start();
    }

    // Ends before the window: its last events still reach the log.
    Supervisor supervisor;
};

#endif // PRODUCT_H
