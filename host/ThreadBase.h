// The class library's thread object: the command-target and thread operations that follow
// the object operations in the table of virtual operations.
#pragma once

#include "QvrBaseApi.h"
#include "RuntimeClass.h"

class QVRBASE_API ThreadBase : public ObjectBase {
public:
    const RuntimeClass* GetRuntimeClass() const override;
    ~ThreadBase() override;

    virtual const void* GetMessageMap() const;
    virtual bool InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    static const RuntimeClass classThreadBase;
};
