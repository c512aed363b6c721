// HashTable over an ordered map.  Keys are copied into a canonical byte
// string so that word keys and string keys compare the same way; iteration
// resumes after the last key seen, so removing entries while iterating is
// safe.
#include "live/HashTable.hh"

#include <cstring>

HashTable *HashTable::create(int keyType)
{
    return new HashTable(keyType);
}

HashTable::~HashTable() {}

std::string HashTable::makeKey(char const *key) const
{
    if (fKeyType == STRING_HASH_KEYS)
        return key ? std::string(key) : std::string();
    if (fKeyType == ONE_WORD_HASH_KEYS) {
        uintptr_t w = (uintptr_t)key;
        std::string s(sizeof w, '\0');
        // Big-endian bytes keep numeric order in the map.
        for (size_t i = 0; i < sizeof w; i++)
            s[i] = (char)(w >> (8 * (sizeof w - 1 - i)));
        return s;
    }
    return std::string(key, (size_t)fKeyType * 4);
}

void *HashTable::Add(char const *key, void *value)
{
    std::string k = makeKey(key);
    auto it = fMap.find(k);
    if (it != fMap.end()) {
        void *old = it->second.second;
        it->second.second = value;
        return old;
    }
    auto ins = fMap.emplace(k, std::make_pair((char const *)nullptr, value)).first;
    // Word keys hand back the caller's word; others point into our copy.
    ins->second.first = fKeyType == ONE_WORD_HASH_KEYS ? key : ins->first.c_str();
    return NULL;
}

Boolean HashTable::Remove(char const *key)
{
    return fMap.erase(makeKey(key)) > 0;
}

void *HashTable::Lookup(char const *key) const
{
    auto it = fMap.find(makeKey(key));
    return it == fMap.end() ? NULL : it->second.second;
}

void *HashTable::RemoveNext()
{
    if (fMap.empty())
        return NULL;
    auto it = fMap.begin();
    void *v = it->second.second;
    fMap.erase(it);
    return v;
}

void *HashTable::getFirst()
{
    return fMap.empty() ? NULL : fMap.begin()->second.second;
}

HashTable::Iterator *HashTable::Iterator::create(HashTable const &hashTable)
{
    return new Iterator(hashTable);
}

HashTable::Iterator::Iterator(HashTable const &table) : fTable(table) {}

void *HashTable::Iterator::next(char const *&key)
{
    auto it = fStarted ? fTable.fMap.upper_bound(fLastKey) : fTable.fMap.begin();
    if (it == fTable.fMap.end()) {
        key = NULL;
        return NULL;
    }
    fStarted = True;
    fLastKey = it->first;
    key = it->second.first;
    return it->second.second;
}
