// HashTable: a map from keys to opaque pointers, keyed by strings or by one
// machine word (a number cast to a pointer) or by a fixed number of words.
// Values are never owned by the table.
#pragma once

#include <map>
#include <string>
#include "live/Boolean.hh"

#define STRING_HASH_KEYS 0
#define ONE_WORD_HASH_KEYS 1

class HashTable {
public:
    // keyType: STRING_HASH_KEYS, ONE_WORD_HASH_KEYS, or n > 1 for keys of
    // n 32-bit words pointed to by the key.
    static HashTable *create(int keyType);
    virtual ~HashTable();

    // Returns the value the key held before (NULL when new).
    void *Add(char const *key, void *value);
    Boolean Remove(char const *key);
    void *Lookup(char const *key) const;
    unsigned numEntries() const { return (unsigned)fMap.size(); }
    Boolean IsEmpty() const { return fMap.empty(); }
    // Removes some entry and returns its value (NULL when empty); used to
    // empty a table while freeing its values.
    void *RemoveNext();
    void *getFirst();

    class Iterator {
    public:
        static Iterator *create(HashTable const &hashTable);
        virtual ~Iterator() {}
        // The next value (NULL at the end); key is set to its key.
        void *next(char const *&key);

    private:
        explicit Iterator(HashTable const &table);
        HashTable const &fTable;
        std::string fLastKey;
        Boolean fStarted = False;
    };

private:
    explicit HashTable(int keyType) : fKeyType(keyType) {}
    std::string makeKey(char const *key) const;

    int fKeyType;
    std::map<std::string, std::pair<char const *, void *>> fMap;
    friend class Iterator;
};
