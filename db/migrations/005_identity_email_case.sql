-- Email addresses are unique within a realm without regard to letter case, and looked up the same
-- way. Rows that already differ only in case cannot be merged automatically, so the migration
-- stops with a message instead of choosing which account survives.
DO $$
DECLARE
    collisions bigint;
BEGIN
    SELECT count(*) INTO collisions FROM (
        SELECT 1 FROM identity GROUP BY realm_id, lower(email) HAVING count(*) > 1
    ) AS duplicated;
    IF collisions > 0 THEN
        RAISE EXCEPTION 'identity: % email address(es) registered more than once in one realm '
            'when letter case is ignored; keep one account per address (SELECT realm_id, '
            'lower(email) FROM identity GROUP BY 1, 2 HAVING count(*) > 1 lists them) and start '
            'again', collisions
            USING ERRCODE = 'unique_violation';
    END IF;
END
$$;

ALTER TABLE identity DROP CONSTRAINT identity_realm_email_key;
CREATE UNIQUE INDEX identity_realm_email_lower_key ON identity (realm_id, lower(email));
