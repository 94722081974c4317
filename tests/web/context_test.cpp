/*
 * Drives a Context directly, with no server or socket: each one is bound to a local Request and
 * Response, and the results are read back from the Response, the Context or a shared trail string.
 * The chain test builds its handlers with Step and hands them over through SetChain before the
 * first Next. The others look up headers and parameters, and write several answers to one Response
 * to see which stands.
 */
#include "web/context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/engine.h"

namespace tarnwick::web {
namespace {

// Handlers that leave a trace: "a" marks, "a!" marks and aborts, "(a)" marks, runs the rest of
// the chain and marks again.
HandlerFunc Step(std::string name, std::string& trail) {
  if (name.front() == '(') {
    // The captures live in the closure, not in the coroutine, so the chain must stay alive until
    // RunSync returns.
    return [name, &trail](Context& ctx) -> Task<void> {
      trail += name.substr(0, 2);
      co_await ctx.Next();
      // Reached only once the later steps are done: "(a", "(b", "c" closes the inner step first
      // and gives "(a(bc))".
      trail += ')';
    };
  }
  return [name, &trail](Context& ctx) -> Task<void> {
    trail += name;
    // Marks before aborting, so "(a", "b!", "c" gives "(ab!)": "c" is skipped, but the code after
    // Next still runs.
    if (name.back() == '!') ctx.Abort();
    co_return;
  };
}

TEST(ContextTest, ChainRunsInOrderUntilAborted) {
  const struct {
    std::vector<std::string> steps;
    std::string trail;
  } cases[] = {
      {{"a", "b", "c"}, "abc"},       {{"a", "b!", "c"}, "ab!"},    {{"(a", "b", "c"}, "(abc)"},
      {{"(a", "(b", "c"}, "(a(bc))"}, {{"(a", "b!", "c"}, "(ab!)"}, {{"a!", "(b"}, "a!"},
  };
  for (const auto& c : cases) {
    std::string trail;
    std::vector<HandlerFunc> chain;
    for (const auto& step : c.steps) chain.push_back(Step(step, trail));
    SCOPED_TRACE(c.trail);
    Request request;
    Response response;
    Context ctx(request, response);
    ctx.SetChain(&chain);
    RunSync(ctx.Next());
    EXPECT_EQ(trail, c.trail);
  }
}

TEST(ContextTest, ReadsHeadersAndParams) {
  Request request;
  request.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X-Empty", ""}};
  Response response;
  Context ctx(request, response);
  ctx.SetParams({{"id", "42"}});
  // The lookup ignores case and takes the first of two equal names.
  EXPECT_EQ(ctx.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(ctx.Header("X-Missing"), "");
  EXPECT_EQ(ctx.Param("id"), "42");
  // Parameter names, unlike header names, are matched by exact case.
  EXPECT_EQ(ctx.Param("ID"), "");
}

TEST(ContextTest, FirstWriteWins) {
  SetMode(Mode::kTest);
  Request request;
  Response response;
  Context ctx(request, response);
  // A serialiser that fails: status and content type stand, the body is dropped and the error
  // is kept for the request log.
  ctx.JSON(201, [](std::string& out) -> Status {
    out.append("{\"a\":");
    return Fail("year outside of range [0,9999]");
  });
  ctx.String(500, "text/plain", "late");
  // The 401 is dropped like the late 500, yet the chain still counts as aborted.
  ctx.AbortWithStatus(401);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(ctx.Errors(), std::vector<std::string>{"year outside of range [0,9999]"});
  EXPECT_TRUE(ctx.IsAborted());

  Response plain;
  Context second(request, plain);
  second.JSON(200, [](std::string& out) { out.append("{\"message\":\"ok\"}"); });
  EXPECT_EQ(plain.body, "{\"message\":\"ok\"}");
  EXPECT_TRUE(second.Errors().empty());
}

}  // namespace
}  // namespace tarnwick::web
