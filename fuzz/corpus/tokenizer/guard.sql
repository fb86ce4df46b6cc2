-- migrate:up
CREATE TABLE t (x int);
ROLLBACK /* to be safe */;
rollback -- to a savepoint
to savepoint a;
COMMIT;
prepare transaction 'p';
