# Writes the seed corpora under fuzz/corpus/ from the cases of the unit tests (environment
# files, bodies, claims, tokens, routes, raw requests). Tokens are signed with the fuzz key and
# carry no "exp", so they stay valid. Run again after changing a case: python3 fuzz/make_seeds.py
import base64, hmac, hashlib, os, json
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b'=')
def token(header, claims, key=b'fuzz-signing-key', md=hashlib.sha256):
    inp = b64(header) + b'.' + b64(claims)
    return inp + b'.' + b64(hmac.new(key, inp, md).digest())
def write(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    if isinstance(data, str): data = data.encode('latin-1')
    open(os.path.join(d, name), 'wb').write(data)

# --- environment files (tests/config)
dotenv = {
 'comments': "# one\n\n  \t\n   # two\n# last without line end",
 'blanks_and_comment': "DB_HOST = db.internal # the host\n",
 'hash_in_value': "A=b#c\nB=#d\nC=x # y # z\nD=   # note\nE=",
 'colon': "A: b\nC:d",
 'export': "export A=b\nexport\t \tC=d\nexport=1\nexporter=2",
 'double_quotes': 'A="x\\ny"\nB="x\\\\y" C="\\\\n"\nD="say \\"hi\\" now"\nE="\\"x\\""',
 'single_quotes': "A='x\\ny $B'\nB='p\nq'",
 'multiline': "A=\"l1\nl2\" # c\nB='p\nq'\nC=\"x\"D=y",
 'references': "A=1\nB=$A-${A}\nC=\"[$B]\"\nA=$A$A\nD=<$E>\nE=2\nF=${NOPE}x\nG=\\$A\nH=\"\\$A\"\nI=$ ${a} $(\nJ=$(A)",
 'crlf': "A=1\r\nB=\"x\r\ny\"\r\nC=1\rD=2",
 'names': "MY KEY  =v\n\xE9\xB5\xB2.x_1=v\nA=1\nLONELY",
 'bad_name': "GARBAGE\nA=1",
 'hyphen': "A-B=1",
 'latin1_times': "A\xD7=1",
 'utf8_name': "CAF\xC3\x89=1",
 'unterminated': "A=1\nB=\"open",
 'unterminated_single': "B='open\n",
 'export_end': "A=1\nexport  ",
 'full': "DB_HOST=localhost\nDB_PORT=5432\nDB_NAME=todo_db\nDB_USER=postgres\nDB_PASSWORD='p a\"ss'\nAPI_PORT=8080\nJWT_SIGNATURE_KEY=\"k$DB_USER\"\n",
 'unicode_space': "\xe2\x80\x83A=1\xc2\xa0\n\xc2\x85B=2",
}
for k, v in dotenv.items(): write('dotenv', k, v)

# --- request bodies (tests/json, tests/model)
bodies = {
 'user': '{"id":"7","username":"ann","password":"pw","role":"admin"}',
 'user_case': '{"USERNAME":"ann","Password":"pw","nested":{"a":[1,2,{"b":null}]}}',
 'todo': '{"id":"1","title":"a<b&c","description":"line\\nbreak","completed":true,"user_id":"1","created_at":"2025-01-02T03:04:05.123+07:00","updated_at":"2025-01-02T03:04:05Z"}',
 'todo_times': '{"created_at":"0001-01-01T00:00:00Z","updated_at":"9999-12-31T23:59:59.999999999-23:59"}',
 'bad_time': '{"created_at":"2025-13-01T00:00:00Z"}',
 'wrong_types': '{"title":5,"completed":"yes","username":[]}',
 'null': 'null', 'empty_object': '{}', 'array': '[]', 'empty': '', 'blank': ' \t\r\n',
 'open': '{', 'bad_key': '{x', 'trailing': '{"title":"x"} trailing {"more":1}',
 'escapes': '{"title":"\\u00e9\\ud83d\\ude00\\ud800\\u2028<>&\\"\\\\\\/\\b\\f\\n\\r\\t"}',
 'invalid_utf8': b'{"title":"\xff\xfe\xc3(\xe2\x28\xa1"}',
 'kelvin': '{"\xe2\x84\xaaey":"x","u\xc5\xbfername":"y"}'.encode('latin-1').decode('latin-1'),
 'numbers': '{"n":[0,-0,1.5e10,-1E-7,123456789012345678901234567890]}',
 'duplicates': '{"title":"a","Title":"b","title":"c"}',
}
for k, v in bodies.items(): write('json_record', k, v)

# --- claims and headers (tests/model_utils)
claims = {
 'issued': '{"iss":"Brindlecap","exp":1767225600,"UserId":"7","Role":"user"}',
 'all': '{"iss":"i","sub":"s","aud":["a","b"],"exp":1.5,"nbf":"2","iat":null,"jti":"j","UserId":"1","Role":"admin"}',
 'aud_string': '{"aud":"one"}', 'aud_bad': '{"aud":5}', 'exp_string': '{"exp":"x"}',
 'exp_huge': '{"exp":1e400}', 'null': 'null', 'empty': '', 'trailing': '{} x',
 'header': '{"alg":"HS256","typ":"JWT"}', 'header_none': '{"alg":"none"}',
 'dup': '{"Role":"user","role":"admin","ROLE":"x"}', 'array': '[1,2]',
 'wrong_type': '{"UserId":7}',
}
for k, v in claims.items(): write('jwt_claims', k, v)

# --- base64url (tests/crypto)
for k, v in {'plain': 'Zm9vYmFy', 'leftover': 'Zm9vYg', 'one_over': 'Zm9vY', 'pad': 'Zm9v=',
             'crlf': 'Zm9\r\nvYmFy', 'bad': 'eyJ!', 'empty': '', 'header': 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9',
             'std_alphabet': 'ab+/'}.items():
    write('base64url', k, v)

# --- tokens (tests/service): even first byte = raw token, odd = header\nclaims signed here
hs = b'{"alg":"HS256","typ":"JWT"}'
forever = b'{"iss":"Brindlecap","UserId":"7","Role":"user"}'
admin_forever = b'{"iss":"Brindlecap","UserId":"1","Role":"admin"}'
expired = b'{"iss":"Brindlecap","exp":1000,"UserId":"7","Role":"user"}'
good = token(hs, forever)
raw = {
 'valid': good, 'valid_384': token(b'{"alg":"HS384"}', forever, md=hashlib.sha384),
 'valid_512': token(b'{"alg":"HS512"}', forever, md=hashlib.sha512),
 'expired': token(hs, expired), 'nbf': token(hs, b'{"nbf":99999999999,"exp":1}'),
 'other_key': token(hs, admin_forever, key=b'another key'),
 'raised_role': good.rsplit(b'.', 2)[0] + b'.' + b64(admin_forever) + b'.' + good.rsplit(b'.', 1)[1],
 'none': b64(b'{"alg":"none"}') + b'.' + b64(forever) + b'.',
 'rs256': b64(b'{"alg":"RS256"}') + b'.' + b64(forever) + b'.c2ln',
 'lower_alg': token(b'{"alg":"hs256"}', forever),
 'padded': good + b'=', 'no_dot': b'abc', 'four': good + b'.x', 'dots': b'..',
 'dup_alg': token(b'{"alg":"none","alg":"HS256"}', forever),
}
for k, v in raw.items(): write('jwt_verify', 'raw_' + k, b'\x00' + v)
signed = {
 'issued': hs + b'\n' + forever, 'null_header': b'null\n' + forever,
 'dup_claims': hs + b'\n{"Role":"admin","Role":"user","UserId":"1"}',
 'times': hs + b'\n{"exp":1e400}', 'aud': hs + b'\n{"aud":[1]}', 'empty': b'\n',
}
for k, v in signed.items(): write('jwt_verify', 'signed_' + k, b'\x01' + v)

# --- router: method \n raw path \n raw query \n forwarded prefix (tests/web)
routes = {
 'todos': 'GET\n/api/v1/todos\nlimit=5\n', 'todo': 'GET\n/api/v1/todos/42\n\n',
 'slash': 'GET\n/api/v1/todos/\npage=2\n', 'slash_id': 'GET\n/api/v1/users/7/\n\n',
 'post_slash': 'POST\n/api/v1/login/\nq=1\n', 'put': 'PUT\n/api/v1/todos/3/\n\n',
 'escaped': 'GET\n/api/v1/todos/a%20b/\n\n', 'prefix': 'GET\n/api/v1/todos/\n\n/edge/../proxy_1/',
 'prefix_dots': 'DELETE\n/api/v1/todos/%2F/\n\n//evil.com/..//x',
 'case': 'GET\n/api/v1/Todos\n\n', 'head': 'HEAD\n/api/v1/todos\n\n', 'root': 'GET\n/api/v1\n\n',
 'bad_percent': 'GET\n/api/v1/todos/%zz\n\n', 'double': 'GET\n//api/v1/todos\n\n',
}
for k, v in routes.items(): write('router', k, v)

# --- whole requests (tests/web, tests/e2e); first byte: < 128 whole reads, >= 128 small reads
user_tok = good.decode()
admin_tok = token(hs, admin_forever).decode()
def req(method, target, headers=(), body=''):
    h = f'{method} {target} HTTP/1.1\r\nHost: x\r\n'
    for n, v in headers: h += f'{n}: {v}\r\n'
    if body: h += f'Content-Length: {len(body.encode("latin-1"))}\r\n'
    return h + '\r\n' + body
A = [('Authorization', 'Bearer ' + admin_tok)]
U = [('Authorization', 'Bearer ' + user_tok)]
http = {
 'list': req('GET', '/api/v1/todos?limit=5', A),
 'crud': req('POST', '/api/v1/todos', A, bodies['todo']) + req('GET', '/api/v1/todos/1', U) +
         req('PUT', '/api/v1/todos/1', A, '{"title":"t","completed":false}') + req('DELETE', '/api/v1/todos/1', A) +
         req('GET', '/api/v1/todos/9', U),
 'users': req('POST', '/api/v1/users', A, bodies['user']) + req('GET', '/api/v1/users', U) + req('GET', '/api/v1/users/1', U) + req('GET', '/api/v1/users/x', U),
 'auth': req('POST', '/api/v1/login', (), '{"username":"admin","password":"pw"}') +
         req('POST', '/api/v1/register', (), '{"username":"bob","password":"' + 'p' * 80 + '"}') +
         req('POST', '/api/v1/login', (), '{x'),
 'refusals': req('GET', '/api/v1/users') + req('GET', '/api/v1/users', [('Authorization', 'Basic abc')]) +
             req('POST', '/api/v1/todos', U, '{}') + req('GET', '/api/v1/todos', [('Authorization', 'Bearer ' + raw['expired'].decode())]),
 'redirects': req('GET', '/api/v1/todos/?page=2') + req('POST', '/api/v1/login/') +
              req('GET', '/api/v1/users/', [('X-Forwarded-Prefix', '/edge/../proxy_1/')]),
 'not_found': req('PATCH', '/api/v1/todos/3') + req('HEAD', '/api/v1/todos') + req('GET', '/api/v1/Todos') + req('GET', '/nowhere/%09'),
 'chunked': 'POST /api/v1/todos HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ' + admin_tok +
            '\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{"tit\r\n6;ext=1\r\nle":"x\r\n2\r\n"}\r\n0\r\n\r\n',
 'bad_chunk': 'POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n',
 'continue': 'POST /api/v1/register HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}',
 'http10': 'GET /api/v1/todos HTTP/1.0\r\nConnection: keep-alive\r\nAuthorization: Bearer ' + user_tok + '\r\n\r\nGET /api/v1/todos HTTP/1.0\r\n\r\n',
 'close': req('GET', '/api/v1/todos', U + [('Connection', 'close')]) + req('GET', '/api/v1/todos', U),
 'smuggle': 'POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
 'te_gzip': 'POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n',
 'garbage': 'HELLO\r\n\r\n', 'space_target': 'GET /a b HTTP/1.1\r\nHost: x\r\n\r\n',
 'invalid_bytes': 'G\x01T /api/v1/todos HTTP/1.1\r\nHost: x\r\n\r\n',
 'absolute': 'GET http://example.com/api/v1/todos/?x=1 HTTP/1.1\r\nHost: x\r\n\r\n',
 'percent': req('GET', '/api/v1/todos/%zz') + req('GET', '/api/v1/todos/%31'),
 'declared_big': 'POST /api/v1/todos HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n',
}
for k, v in http.items():
    write('http', k, b'\x00' + v.encode('latin-1'))
    write('http', k + '_bytewise', b'\x80' + v.encode('latin-1'))
print('ok')
