/*
 * Checks the form parsers on literal input, without a running server. ParseURLEncoded and
 * ParseMediaType are called directly on strings, while ParseBodyForm gets whole requests built by
 * put(), since its result depends on the method and Content-Type as well as the body. Failures are
 * compared by message text, so rewording a parser's error can break these tests.
 */
#include "common/net/form.hpp"

#include <gtest/gtest.h>

#include "common/net/http_server.hpp"

namespace zx::net {
namespace {

// Leaves spooled unset, so body_bytes() gives the in-memory body.
HttpRequest put(std::string content_type, std::string body, std::string method = "PUT") {
  HttpRequest r;
  r.method = std::move(method);
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(Form, URLEncodedTextDecodesLikeAQuery) {
  // Pairs keep their order and duplicates: the empty piece in "&&" adds nothing, "flag" gets an
  // empty value and "=lonely" an empty name. In "x+y%2Bz" the plus becomes a space and %2B a
  // literal plus.
  auto v = ParseURLEncoded("a=1&b=x+y%2Bz&&flag&=lonely&a=2&sp=hello world&u=%C3%BC");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (FormValues{{"a", "1"}, {"b", "x y+z"}, {"flag", ""}, {"", "lonely"}, {"a", "2"},
                            {"sp", "hello world"}, {"u", "\xC3\xBC"}}));
  EXPECT_FALSE(ParseURLEncoded("a=%zz"));
  // One cut-off escape fails the whole parse, even after the good pair a=1.
  EXPECT_FALSE(ParseURLEncoded("a=1&b=%2"));
}

TEST(Form, MediaTypesSplitIntoTypeAndParameters) {
  // The type and parameter names come out in lower case, the quoted value loses its backslashes,
  // and a trailing semicolon is accepted.
  auto m = ParseMediaType(R"(Form-Data; Name="a \"q\" b"; filename=x.txt ;)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "form-data");
  EXPECT_EQ(m->param("name"), "a \"q\" b");
  EXPECT_EQ(m->param("filename"), "x.txt");
  EXPECT_EQ(ParseMediaType("multipart/form-data; boundary=--xyz")->param("boundary"), "--xyz");
  EXPECT_FALSE(ParseMediaType(R"(form-data; name="open)"));
  EXPECT_FALSE(ParseMediaType("form-data name=a"));
  EXPECT_FALSE(ParseMediaType(""));
}

TEST(Form, MultipartBodiesGiveValuesAndFiles) {
  std::string body =
      "preamble to skip\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"uid\"\r\n\r\n"
      "Alice@X\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/x-thing\r\n\r\n"
      "line one\r\n--Bnot a delimiter\r\nend\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"\"\r\n\r\nnameless, dropped\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"uid\"\r\n\r\n"
      "second\r\n"
      "--B--\r\nepilogue";
  auto req = put("multipart/form-data; boundary=B", body);
  auto f = ParseBodyForm(req);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->multipart);
  EXPECT_EQ(f->values, (FormValues{{"uid", "Alice@X"}, {"uid", "second"}}));
  ASSERT_EQ(f->files.size(), 1u);
  EXPECT_EQ(f->files[0].field, "data");
  EXPECT_EQ(f->files[0].filename, "a.bin");
  EXPECT_EQ(f->files[0].content_type, "application/x-thing");
  // The line break before a delimiter belongs to the delimiter, so the data stops at "end".
  // "--Bnot a delimiter" stays data because more text follows the boundary on its line.
  EXPECT_EQ(f->files[0].data, "line one\r\n--Bnot a delimiter\r\nend");
  EXPECT_GE(f->files[0].data.data(), req.body_bytes().data());  // a view, not a copy

  // Bare line feeds, as some clients send them.
  auto lf = ParseBodyForm(put("multipart/form-data; boundary=\"B\"",
                              "--B\nContent-Disposition: form-data; name=k\n\nv\n--B--\n"));
  // The request was a temporary and is gone by now: values may still be read, but a file's data
  // would point into a destroyed body.
  ASSERT_TRUE(lf) << lf.error().message();
  EXPECT_EQ(lf->values, (FormValues{{"k", "v"}}));
}

TEST(Form, BodiesThatAreNoFormGiveNothingOrAnError) {
  auto urlenc = ParseBodyForm(put("application/x-www-form-urlencoded; charset=utf-8", "a=1&b=2"));
  ASSERT_TRUE(urlenc);
  EXPECT_FALSE(urlenc->multipart);
  EXPECT_EQ(urlenc->values, (FormValues{{"a", "1"}, {"b", "2"}}));
  // A GET with a form body succeeds with no values, as does a type that is no form.
  EXPECT_TRUE(ParseBodyForm(put("application/x-www-form-urlencoded", "a=1", "GET"))->values.empty());
  EXPECT_TRUE(ParseBodyForm(put("application/json", "{}"))->values.empty());

  struct Case {
    std::string content_type, body, error;
  };
  // A body without any delimiter ends in plain EOF, one whose part is never closed in unexpected
  // EOF.
  const Case cases[] = {
      {"multipart/form-data", "--B--", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=B", "no delimiter", "multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nv",
       "multipart: NextPart: unexpected EOF"},
      {"multipart/form-data; boundary=B", "--Bx\r\n", "multipart: NextPart: boundary line is malformed"},
      {"multipart/form-data; boundary=B", "--B\r\nno colon here\r\n\r\nv\r\n--B--",
       "multipart: NextPart: malformed MIME header"},
      {"application/x-www-form-urlencoded", "a=%", "invalid URL escape"},
  };
  for (const auto& c : cases) {
    auto f = ParseBodyForm(put(c.content_type, c.body));
    ASSERT_FALSE(f) << c.body;
    // Only the start is compared, so a message may end in further detail.
    EXPECT_TRUE(f.error().message().starts_with(c.error)) << f.error().message();
  }
}

}  // namespace
}  // namespace zx::net
