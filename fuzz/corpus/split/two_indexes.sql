-- migrate:up transaction:false
create index concurrently a on t (x);
create index concurrently b on t (y);
