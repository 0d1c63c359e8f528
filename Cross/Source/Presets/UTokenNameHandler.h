#pragma once
// File names built from a pattern of name tokens. A name handler holds the tokens, their
// current values, the pattern and a sequence counter; its subclasses fill the tokens from what
// they name. The import job owns the handler that names its destination files.
// Stand-in: the name handlers hold no tokens and name nothing; replaced by the TokenNameHandler family.
class CTokenNameHandler {
public:
    CTokenNameHandler();
    CTokenNameHandler(const CTokenNameHandler&) = delete;
    CTokenNameHandler& operator=(const CTokenNameHandler&) = delete;
    virtual ~CTokenNameHandler();
};

// Names imported and exported files after their raw source.
class CExportNameHandler : public CTokenNameHandler {
public:
    CExportNameHandler();
    ~CExportNameHandler() override;
};
