// The server's connection string as every message shows it: without its password, in the URI
// and the key=value forms, and the limits it sets for a conversation.
#include <gtest/gtest.h>

#include <string>

#include "history/history_server.h"

namespace {

TEST(ServerText, AUriIsShownWithoutItsPasswordWhereverItStands) {
    struct Case {
        const char* given;
        const char* shown;
    } cases[] = {
        {"postgresql://fleet:s3cret@db.example/fleet", "postgresql://fleet@db.example/fleet"},
        {"postgres://fleet:s3cret@db1:5433,db2/fleet?sslmode=require",
         "postgres://fleet@db1:5433,db2/fleet?sslmode=require"},
        {"postgresql://fleet@/fleet?host=/run/pg&password=s3cret&port=5432",
         "postgresql://fleet@/fleet?host=/run/pg&port=5432"},
        {"postgresql://fleet@/fleet?pass%77ord=s3cret", "postgresql://fleet@/fleet"},
        {"postgresql://fleet:s3cret@/fleet?sslpassword=k3y", "postgresql://fleet@/fleet"},
        {"postgresql://:s3cret@db/fleet", "postgresql://@db/fleet"},
        {"postgresql://db.example/fleet", "postgresql://db.example/fleet"},
        // An '@' after the first '/' is not the user's part (libpq reads it so too).
        {"postgresql://db/fleet@x?password=s3cret", "postgresql://db/fleet@x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(history_ShowServer(c.given), c.shown) << c.given;
        EXPECT_EQ(history_ShowServer(c.given).find("s3cret"), std::string::npos);
    }
}

TEST(ServerText, KeyValueWordsAreShownWithoutThePasswordPairQuotedOrNot) {
    struct Case {
        const char* given;
        const char* shown;
    } cases[] = {
        {"host=/run/postgresql dbname=fleet password=s3cret", "host=/run/postgresql dbname=fleet"},
        {"password = 's3 cr\\'et' host=db user=fleet", "host=db user=fleet"},
        {"host=db password=s3\\ cret user=fleet", "host=db user=fleet"},
        {"sslpassword=k3y dbname='my fleet'", "dbname='my fleet'"},
        {"fleet", "fleet"},  // a database name alone
    };
    for (const Case& c : cases) EXPECT_EQ(history_ShowServer(c.given), c.shown) << c.given;
    // A string libpq could not read either (an open quote) shows nothing of itself.
    EXPECT_EQ(history_ShowServer("host=db password='s3cret"),
              "(a connection string that cannot be read)");
    EXPECT_EQ(history_ShowServer("host=db =x"), "(a connection string that cannot be read)");
}

TEST(ServerText, APasswordIsCutOutOfAnyMessageInEachFormItTakes) {
    // libpq quotes parts of a string it cannot read: a bad percent escape, a bad option.
    EXPECT_EQ(history_HideSecrets("invalid percent-encoded token: \"p%zzss\"",
                                  "postgresql://u:p%zzss@h/db"),
              "invalid percent-encoded token: \"***\"");
    EXPECT_EQ(history_HideSecrets("user said a b and a%20b", "postgresql://u:a%20b@h/db"),
              "user said *** and ***");
    EXPECT_EQ(history_HideSecrets("bad value 's3 cr'et'", "password='s3 cr\\'et' host=db"),
              "bad value '***'");
    EXPECT_EQ(history_HideSecrets("unterminated s3cret", "host=db password='s3cret"),
              "unterminated ***");
    EXPECT_EQ(history_HideSecrets("nothing to hide", "host=db dbname=fleet"), "nothing to hide");
}

TEST(ServerText, TheConnectTimeOutBoundsConnectingAndEachStatement) {
    HistoryServerLimits none = history_ServerLimits("postgresql://db/fleet");
    EXPECT_EQ(none.connectMs, 10000);
    EXPECT_EQ(none.statementMs, 20000);
    HistoryServerLimits three = history_ServerLimits("postgresql://db/fleet?connect_timeout=3");
    EXPECT_EQ(three.connectMs, 3000);
    EXPECT_EQ(three.statementMs, 6000);
    // As libpq: under 2 s counts as 2 s.
    HistoryServerLimits one = history_ServerLimits("host=db connect_timeout=1");
    EXPECT_EQ(one.connectMs, 2000);
    EXPECT_EQ(one.statementMs, 4000);
    EXPECT_EQ(history_ServerLimits("host=db connect_timeout=x").connectMs, 10000);
}

}  // namespace
